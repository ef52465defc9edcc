// The paths to remove when an interrupt arrives, and the holds that delay it, shared by both
// backends (internal to src/platform/). Listing happens on ordinary threads while removal may
// run at any moment, in a signal handler or on the console's own thread, so the table is
// fixed-size, every slot is claimed and published with atomics, and nothing here allocates,
// locks or calls anything that is not async-signal-safe.
#pragma once

namespace platform::removal_list {

// Claims a slot for `path` and copies it in. Returns the slot, or -1 with the last-error
// value set (kErrorPathNotFound for an empty path, kErrorFilenameTooLong for one of 4096
// bytes or more, kErrorTooManyOpenFiles when all 64 slots are taken).
int Add(const char* path);
// Frees a slot; anything outside the table (such as -1) does nothing.
void Drop(int slot);
// Removes every listed path, the latest listed first: `removeFile`, and for a path it cannot
// remove (a folder) `removeFolder`. Both must be async-signal-safe.
void RemoveAll(bool (*removeFile)(const char*), bool (*removeFolder)(const char*));

// Holds nest. Release tells whether it let go of the last one.
void Hold();
bool Release();
bool Held();

}  // namespace platform::removal_list
