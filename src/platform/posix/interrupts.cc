// Removal of listed paths when SIGINT, SIGTERM or SIGHUP arrives, then the end of the process
// by that signal. SIGXFSZ is caught and does nothing, so that a write beyond the file-size
// limit fails (EFBIG) and is reported like any output that cannot be written. The handler may run on any thread at any moment, so it calls only async-signal-safe
// functions; the list itself is in removal_list.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/removal_list.h"

namespace platform {
namespace {

std::atomic<int> pendingSignal{0};
std::once_flag installOnce;

bool RemoveFileNow(const char* path) { return unlink(path) == 0; }
bool RemoveFolderNow(const char* path) { return rmdir(path) == 0; }

// Removes what is listed, puts back the default disposition and sends the signal again, which
// (no longer blocked: the handler runs with SA_NODEFER) ends the process as it would have.
void EndBySignal(int signal) {
  int savedErrno = errno;
  removal_list::RemoveAll(RemoveFileNow, RemoveFolderNow);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  errno = savedErrno;  // not reached
}

void OnInterrupt(int signal) {
  if (removal_list::Held()) {
    int none = 0;
    pendingSignal.compare_exchange_strong(none, signal);
    return;
  }
  EndBySignal(signal);
}

void OnFileSizeLimit(int) {}

void InstallHandlers() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction mine {};
    mine.sa_handler = signal == SIGXFSZ ? OnFileSizeLimit : OnInterrupt;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_NODEFER;
    sigaction(signal, &mine, nullptr);
  }
}

}  // namespace

int ListForInterruptRemoval(const char* path) {
  if (fault::Fires(Call::kInterrupt)) return -1;
  if (path != nullptr && *path != '\0') std::call_once(installOnce, InstallHandlers);
  return removal_list::Add(path);
}

void UnlistForInterruptRemoval(int slot) { removal_list::Drop(slot); }

void HoldInterrupts() {
  std::call_once(installOnce, InstallHandlers);  // a hold before any listing holds too
  removal_list::Hold();
}

bool InterruptPending() { return pendingSignal.load() != 0; }

bool TakePendingInterrupt() { return pendingSignal.exchange(0) != 0; }

void ReleaseInterrupts() {
  if (!removal_list::Release()) return;
  int signal = pendingSignal.exchange(0);
  if (signal != 0) EndBySignal(signal);
}

}  // namespace platform
