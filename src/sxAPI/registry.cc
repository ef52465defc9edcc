// The registry of open grids: the list, its lock and the holds of running operations.
#include "sxAPI/registry.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "sxAPI/ExGrx.h"

namespace grx {

OpenGrid*& RegistryHead() {
  static OpenGrid* head = nullptr;
  return head;
}

}  // namespace grx

namespace grx::registry {
namespace {

// A grid that operations hold or that is being closed; grids in neither state have none.
struct Use {
  const OpenGrid* grid;
  uint32_t holds;
  bool closing;
};

// The lock as the registry takes it: the thread library may change the last-error value
// (winpthreads does), and the operations that use the registry promise their own.
class Locked {
 public:
  explicit Locked(std::mutex& m) : lastError_(platform::GetLastError()), lock_(m) {}
  ~Locked() {
    lock_.unlock();
    platform::SetLastError(lastError_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  uint32_t lastError_;
  std::unique_lock<std::mutex> lock_;
};

// What the open of a registered grid checked, for as long as the list holds the grid.
struct Checked {
  const OpenGrid* grid;
  Validated validated;
  platform::ReadView kept;  // see KeepView
  bool keepTried;
};

struct Shared {
  Shared() { uses.reserve(16); }  // more grids than this in use at once are rare
  std::mutex lock;
  std::condition_variable released;  // a grid being closed lost its last hold
  std::vector<Use> uses;
  std::vector<Checked> checked;
};

// Destroyed with the library's other statics, which come after its unload entry has closed
// the remaining grids (on Windows the runtime runs them after DllMain's detach, on POSIX the
// unload entry runs before the library is unloaded).
Shared& State() {
  static Shared shared;
  return shared;
}

bool Listed(const OpenGrid* grid) {
  if (grid == nullptr) return false;
  for (const OpenGrid* g = RegistryHead(); g != nullptr; g = g->next)
    if (g == grid) return true;
  return false;
}

Use* UseOf(Shared& s, const OpenGrid* grid) {
  for (Use& use : s.uses)
    if (use.grid == grid) return &use;
  return nullptr;
}

void Forget(Shared& s, const OpenGrid* grid) {
  for (size_t i = 0; i < s.uses.size(); ++i) {
    if (s.uses[i].grid == grid) {
      s.uses[i] = s.uses.back();
      s.uses.pop_back();
      return;
    }
  }
}

Checked* CheckedOf(Shared& s, const OpenGrid* grid) {
  for (Checked& c : s.checked)
    if (c.grid == grid) return &c;
  return nullptr;
}

}  // namespace

void Add(OpenGrid* grid, const Validated& validated) {
  Shared& s = State();
  Locked guard(s.lock);
  s.checked.push_back(Checked{grid, validated, {}, false});
  OpenGrid** link = &RegistryHead();
  while (*link != nullptr) link = &(*link)->next;
  grid->next = nullptr;
  *link = grid;
}

bool Holds(const OpenGrid* grid) {
  Shared& s = State();
  Locked guard(s.lock);
  return Listed(grid);
}

OpenGrid* Hold(OpenGrid* handle, Snapshot* snapshot) {
  Shared& s = State();
  Locked guard(s.lock);
  if (!Listed(handle)) return nullptr;
  if (Use* use = UseOf(s, handle)) {
    if (use->closing) return nullptr;
    ++use->holds;
  } else {
    s.uses.push_back(Use{handle, 1, false});
  }
  snapshot->state = handle->state;
  snapshot->file = platform::StoredHandle(handle->file);
  const Checked* checked = CheckedOf(s, handle);
  snapshot->validated = checked != nullptr ? checked->validated : Validated{};
  snapshot->kept = checked != nullptr ? checked->kept : platform::ReadView{};
  return handle;
}

void Release(OpenGrid* grid) {
  Shared& s = State();
  Locked guard(s.lock);
  Use* use = UseOf(s, grid);
  if (use == nullptr || use->holds == 0) return;
  if (--use->holds > 0) return;
  if (use->closing)
    s.released.notify_all();
  else
    Forget(s, grid);
}

void SettleOwnHandle(OpenGrid* grid, bool opened) {
  Shared& s = State();
  Locked guard(s.lock);
  if (grid->file == nullptr) grid->file = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  if (opened) grid->state &= ~GRX_STATE_WRITING;
}

bool KeepView(const OpenGrid* grid, uint64_t size, platform::ReadView* view) {
  if constexpr (sizeof(void*) < 8) return false;
  Shared& s = State();
  Locked guard(s.lock);
  Checked* checked = CheckedOf(s, grid);
  if (checked == nullptr) return false;
  if (!checked->keepTried) {
    checked->keepTried = true;
    const platform::Handle file = checked->validated.file;
    if (platform::IsOpen(file)) platform::MapReadView(file, 0, size, &checked->kept);
  }
  *view = checked->kept;
  return view->base != nullptr && view->end >= size;
}

Close BeginClose(OpenGrid* grid) {
  Shared& s = State();
  Locked guard(s.lock);
  if (!Listed(grid)) return Close::kNotRegistered;
  Use* use = UseOf(s, grid);
  if (use != nullptr && use->closing) return Close::kAlreadyClosing;
  if (use == nullptr) {
    s.uses.push_back(Use{grid, 0, true});
  } else {
    use->closing = true;
  }
  // Uses move in the vector as others come and go: look the grid up again after each wake.
  s.released.wait(guard.lock(), [&] { return UseOf(s, grid)->holds == 0; });
  return Close::kBegun;
}

bool StampOf(const OpenGrid* grid, platform::FileStamp* stamp) {
  Shared& s = State();
  Locked guard(s.lock);
  const Checked* checked = CheckedOf(s, grid);
  if (checked == nullptr) return false;
  *stamp = checked->validated.stamp;
  return true;
}

void Restamp(const OpenGrid* grid, const platform::FileStamp& stamp) {
  Shared& s = State();
  Locked guard(s.lock);
  if (Checked* checked = CheckedOf(s, grid)) checked->validated.stamp = stamp;
}

void Remove(OpenGrid* grid) {
  platform::Handle kept = platform::kInvalidHandle;
  platform::ReadView view;
  {
    Shared& s = State();
    Locked guard(s.lock);
    for (OpenGrid** link = &RegistryHead(); *link != nullptr; link = &(*link)->next) {
      if (*link == grid) {
        *link = grid->next;
        break;
      }
    }
    Forget(s, grid);
    for (size_t i = 0; i < s.checked.size(); ++i) {
      if (s.checked[i].grid == grid) {
        kept = s.checked[i].validated.file;
        view = s.checked[i].kept;
        s.checked[i] = s.checked.back();
        s.checked.pop_back();
        break;
      }
    }
  }
  // No hold is left (the close began), so no read uses the kept file or its view any more.
  if (view.base != nullptr) platform::UnmapReadView(&view);
  if (platform::IsOpen(kept)) platform::CloseFile(kept);
}

OpenGrid* NextToClose() {
  Shared& s = State();
  Locked guard(s.lock);
  for (OpenGrid* g = RegistryHead(); g != nullptr; g = g->next) {
    const Use* use = UseOf(s, g);
    if (use == nullptr || !use->closing) return g;
  }
  return nullptr;
}

}  // namespace grx::registry
