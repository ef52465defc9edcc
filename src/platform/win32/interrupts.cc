// Removal of listed paths when the console asks the process to stop (Ctrl-C, Ctrl-Break,
// closing), then the end of the process as that request ends it. The console runs the
// handler on a thread of its own; the list itself is in removal_list.
// A file that the interrupted command still holds open cannot be deleted on Windows; such a
// file stays behind in its temporary folder.
#include <atomic>

#include "platform/fault.h"
#include "platform/removal_list.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

std::atomic<bool> installed{false};
std::atomic<bool> pending{false};
std::atomic<bool> taken{false};  // the pending request came too late to end the process

bool RemoveFileNow(const char* path) { return ::DeleteFileA(path) != 0; }
bool RemoveFolderNow(const char* path) { return ::RemoveDirectoryA(path) != 0; }

BOOL WINAPI OnConsoleEvent(DWORD) {
  // A hold lasts a few renames: wait for it rather than cut it, and say that the process is
  // to end, so that steps that can still be undone are.
  pending.store(true);
  while (removal_list::Held()) ::Sleep(1);
  if (taken.exchange(false)) return TRUE;  // handled: the process goes on to its end
  pending.store(false);
  removal_list::RemoveAll(RemoveFileNow, RemoveFolderNow);
  return FALSE;  // the next handler, in the end the system's, ends the process
}

}  // namespace

int ListForInterruptRemoval(const char* path) {
  if (fault::Fires(Call::kInterrupt)) return -1;
  if (path != nullptr && *path != '\0' && !installed.exchange(true)) {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }
  return removal_list::Add(path);
}

void UnlistForInterruptRemoval(int slot) { removal_list::Drop(slot); }

void HoldInterrupts() {
  if (!installed.exchange(true)) ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  removal_list::Hold();
}
void ReleaseInterrupts() { removal_list::Release(); }
bool InterruptPending() { return pending.load() && removal_list::Held(); }

bool TakePendingInterrupt() {
  if (!InterruptPending()) return false;
  taken.store(true);
  pending.store(false);
  return true;
}

}  // namespace platform
