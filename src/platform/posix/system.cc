// The thread's last-error value, memory, the message box, character stepping.
#include <cstdio>
#include <cstdlib>

#include "platform/fault.h"
#include "platform/platform.h"

namespace platform {
namespace {

thread_local uint32_t lastError = kErrorSuccess;
MessageBoxHook messageBoxHook = nullptr;

}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t value) { lastError = value; }

// ---------------------------------------------------------------------------------------

void* AllocZeroed(size_t size) {
  if (fault::Fail(Call::kAlloc)) return nullptr;
  // calloc itself refuses sizes no process can have; a zero size still gives a block.
  void* block = calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  fault::BlockAllocated();
  return block;
}

void FreeMemory(void* block) {
  if (block == nullptr) return;
  free(block);
  fault::BlockFreed();
}

// ---------------------------------------------------------------------------------------

Window FocusWindow() { return nullptr; }

int ShowMessageBox(Window owner, const char* text, const char* caption, uint32_t style) {
  if (messageBoxHook != nullptr) return messageBoxHook(owner, text, caption, style);
  std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "Error",
               text != nullptr ? text : "");
  std::fflush(stderr);
  return kIdOk;
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  MessageBoxHook previous = messageBoxHook;
  messageBoxHook = hook;
  return previous;
}

// ---------------------------------------------------------------------------------------

const char* NextChar(const char* p) { return *p != '\0' ? p + 1 : p; }

}  // namespace platform
