// The whole operating-system surface of qorlex3, in the library's own terms.
//
// Everything above src/platform/ reaches the operating system only through this header.
// Two backends implement it: win32/ calls the Win32 API and nothing else; posix/ is our own
// implementation of the same behaviour (share modes enforced among this process's handles,
// mappings that grow the file, a thread-local last-error value, signals of the faulting
// instruction turned into structured-exception codes).
//
// Conventions for every function below:
// - Failure is reported by the result (false, kInvalidHandle, nullptr, 0) and the thread's
//   last-error value (SetLastError/GetLastError), which then holds the Win32 error number
//   the operating system would give (the POSIX backend translates errno to those numbers).
// - Success leaves the last-error value unspecified.
// - Every call that can fail passes through the fault injector (see "Fault injection"), so a
//   test can make the Nth call of a kind fail with the error the operating system would give.
//   Unless a test armed a fault, that costs one relaxed load and writes nothing shared.
// - Every call may be made from several threads at once, as the operating system allows;
//   calls that use a handle's position (ReadFile, WriteFile, SeekFile, SetEndOfFile) need
//   that handle to themselves, ReadFileAt does not. Fault injection is armed and fired on
//   one test thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace platform {

// ---------------------------------------------------------------------------------------
// Win32 error numbers that the library and its tests speak of.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNegativeSeek = 131;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorBadFileType = 222;  // not a regular file (a FIFO, a device)
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorInvalidAddress = 487;
inline constexpr uint32_t kErrorFileInvalid = 1006;
inline constexpr uint32_t kErrorDllInitFailed = 1114;
inline constexpr uint32_t kErrorUserMappedFile = 1224;
inline constexpr uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

// The calling thread's last-error value (Win32 SetLastError/GetLastError).
uint32_t GetLastError();
void SetLastError(uint32_t value);

// The operating system's own words and number for the failure whose last-error value is
// `error`, for a person: "No space left on device, errno 28" on POSIX (the errno the
// failure came from while `error` is still the thread's last-error value, else the errno
// that stands for the number), "There is not enough space on the disk, error 112" on
// Windows. Empty when the system has no words for it (a rule the POSIX backend enforces
// itself, such as share modes).
std::string DescribeSystemError(uint32_t error);

// Values with bit 29 set are the application's own (Win32 keeps that bit for them; every
// status value of this library has it). When SetLastError stores one in place of a system
// error, the system error is kept: `error` is it (0 when none was replaced yet) and
// `replacedBy` the value that took its place, so that a caller can tell whether the value it
// holds came from that failure. DescribeSystemError(error) still gives its own words.
struct ReplacedSystemError {
  uint32_t error;
  uint32_t replacedBy;
};
ReplacedSystemError LastReplacedSystemError();
inline constexpr uint32_t kApplicationErrorBit = 0x20000000u;

// ---------------------------------------------------------------------------------------
// Files.
//
// A Handle is what the operating system calls a file handle (a HANDLE on Windows). File
// handles, folder locks (FolderLock) and mapping objects (MappingHandle) are distinct
// pointer types that point at nothing of ours, so that one cannot be passed where another is
// meant; the library stores them in pointer-sized fields. 0 and kInvalidHandle both mean "no
// handle".
struct FileHandleTag;
using Handle = FileHandleTag*;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));
inline bool IsOpen(Handle h) { return h != nullptr && h != kInvalidHandle; }
// The handle that a C record (the host's, or the library's OpenGrid) keeps in a `void*`.
inline Handle StoredHandle(void* field) { return static_cast<Handle>(field); }

// Access rights (the Win32 GENERIC_READ / GENERIC_WRITE values).
inline constexpr uint32_t kAccessRead = 0x80000000u;
inline constexpr uint32_t kAccessWrite = 0x40000000u;

// Share modes (FILE_SHARE_READ / FILE_SHARE_WRITE): what other handles may do to the file
// while this one is open. On POSIX the backend enforces the Windows rules among the handles
// this process opened through the layer: an open fails with kErrorSharingViolation when an
// open handle's share mode forbids the new access, or the new share mode forbids an open
// handle's access. A file mapping counts as a handle with the access of its file handle.
inline constexpr uint32_t kShareNone = 0;
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareWrite = 2;

enum class Disposition {
  kOpenExisting,  // OPEN_EXISTING: fail with kErrorFileNotFound when the file is missing
  kCreateAlways,  // CREATE_ALWAYS: create, or truncate an existing file to 0 bytes
};

// Opens (CreateFileA with normal attributes). Returns kInvalidHandle on failure.
// The caller owns the handle and releases it with CloseFile.
Handle OpenFile(const char* path, uint32_t access, uint32_t share, Disposition disposition);

// Opens an existing file for reading (CreateFileA: read access, `share`, open-existing) only
// when it is a regular file: a FIFO, a device or a socket is refused with kErrorBadFileType,
// without waiting for a writer or a device (POSIX opens without blocking first).
// With `keep`, and only where KeepsFilesOpen(), the handle stands outside the share modes: it
// limits no other open, rename or delete of the file, and goes on reading the file it opened
// whatever is later put at the path. It is for a reader that keeps the file it checked.
Handle OpenRegularFile(const char* path, uint32_t share, bool keep);

// A new handle, of its own position, of the very file a handle kept by OpenRegularFile reads
// (kept as well), whatever its path names now; only where KeepsFilesOpen(). Counts as kOpen.
Handle ReopenKeptFile(Handle kept);

// Whether a reader may keep a file open without standing in the way of others (POSIX). False
// on Windows, where an open handle stops renames onto the path: a reader there opens the file
// by path when it reads and compares its stamp with the one it checked.
bool KeepsFilesOpen();

// A file as it stands: what it is (its identity) and its size and last write time, so that a
// file put at the path in its place, or written since, has another stamp.
struct FileStamp {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  uint64_t written = 0;  // last write time in the system's units
  bool operator==(const FileStamp& o) const {
    return volume == o.volume && index == o.index && size == o.size && written == o.written;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
// The stamp of an open file (fstat(2); GetFileInformationByHandle). Counts as kSize.
bool StampFile(Handle file, FileStamp* stamp);

// Reads up to `size` bytes at the current position (ReadFile). Returns false on failure.
// On success *transferred holds the bytes delivered (fewer at the end of the file, 0 there).
bool ReadFile(Handle file, void* buffer, uint32_t size, uint32_t* transferred);

// Reads up to `size` bytes starting at `offset` counted from the start of the file
// (ReadFile with an OVERLAPPED offset; pread on POSIX), without using the handle's
// position, so several threads may read through one handle at once. The position
// afterwards is unspecified (Windows moves it, POSIX does not). Returns false on failure; on
// success *transferred holds the bytes delivered (fewer at the end of the file, 0 beyond
// it). It fails and counts as a call of kind kRead.
bool ReadFileAt(Handle file, void* buffer, uint32_t size, uint64_t offset, uint32_t* transferred);

// A part of a buffer that a scattered read fills.
struct BufferPiece {
  void* data;
  uint32_t size;
};

// Reads the file's bytes from `offset` on into `count` pieces in turn, as one ReadFileAt of
// their total size would if the pieces were one buffer (preadv on POSIX; a positional
// ReadFile per piece on Windows). Returns false on failure; on success *transferred holds
// the bytes delivered (fewer at the end of the file). Counts as one call of kind kRead.
bool ReadFileAtScattered(Handle file, const BufferPiece* pieces, uint32_t count, uint64_t offset,
                         uint64_t* transferred);

// Writes `size` bytes at the current position (WriteFile). Returns false on failure; a
// success may still write fewer bytes (*transferred says how many).
bool WriteFile(Handle file, const void* buffer, uint32_t size, uint32_t* transferred);

// Moves the position to `offset` counted from the start of the file (SetFilePointer with
// FILE_BEGIN). Returns false on failure. A position beyond the end is allowed.
bool SeekFile(Handle file, uint64_t offset);

// The file's size in bytes (GetFileSize). Returns false on failure.
bool GetFileSize(Handle file, uint64_t* size);

// Cuts or extends the file at the current position (SetEndOfFile). Fails with
// kErrorUserMappedFile while a mapping of the file exists.
bool SetEndOfFile(Handle file);

// Writes the file's buffers through to the device (FlushFileBuffers).
bool FlushFile(Handle file);

// Closes a handle that OpenFile returned (CloseHandle). Returns false for a handle that is
// not open.
bool CloseFile(Handle file);

// Deletes a file by path (DeleteFileA). For tests and tools. Fails with
// kErrorSharingViolation while a handle of the file is open.
bool DeleteFile(const char* path);

// ---------------------------------------------------------------------------------------
// Putting files in place. For tools that write a user's files under temporary names first.

// Whether `c` separates the folders of a path: '/' and, on Windows, '\\' too.
inline bool IsPathSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// Renames the file `from` to `to`, replacing a file of that name (MoveFileExA with
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH; rename(2)). `to` names the old file
// or the new one at every moment, never neither. Both paths lie on one volume. Fails with
// kErrorSharingViolation while a handle of `from` is open and kErrorAccessDenied while one of
// `to` is open (the POSIX backend enforces this among the layer's handles, as Windows does),
// or when `to` is a folder.
bool MoveFileReplacing(const char* from, const char* to);

// What a path names, links followed (GetFileAttributesA; stat(2)). kMissing when nothing is
// there; kSpecial for what is neither a regular file nor a folder (a device, a FIFO, a
// socket); on any other failure kUnknown with the last-error value set.
enum class PathKind { kMissing, kFile, kFolder, kSpecial, kUnknown };
PathKind QueryPath(const char* path);

// The path of the file `path` names once the symbolic links of its last component are
// followed (a relative target is taken from the link's folder), written with its zero into
// `resolved` of `size` bytes. A path that is no link, or names nothing, comes back as it is.
// False with kErrorFileNotFound for a link to nothing, kErrorCantResolveFilename for a loop of
// links, kErrorInsufficientBuffer when the result does not fit. Counts as kQueryPath.
bool ResolveLinks(const char* path, char* resolved, size_t size);

// The identity of the file or folder a path names, links followed: its volume and its number
// there (stat(2) st_dev and st_ino; GetFileInformationByHandle). Two paths name the same file
// when their identities are equal. False with the last-error value when nothing is there.
// Counts as kQueryPath.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
  bool operator<(const FileIdentity& o) const {
    return volume != o.volume ? volume < o.volume : index < o.index;
  }
};
bool IdentifyFile(const char* path, FileIdentity* identity);

// Gives `to` the permissions, owner and group of the file `from`, as far as the process may set
// them (chown(2), then chmod(2) without the set-id bits when the owner could not be kept). On
// Windows a file takes its folder's access, and only the read-only attribute passes. False
// when the permissions could not be set. Counts as kAccess.
bool CopyAccess(const char* from, const char* to);

// Folders held open. A HeldFolder names one folder for as long as it is held, whatever
// happens to its path meanwhile (POSIX: an open descriptor that every call below works
// relative to; Windows: a handle that keeps the folder from being renamed or removed), and
// the calls that take a name in it never follow a link or junction at that name.
struct HeldFolder;

// Holds the folder at `path` (links on the way followed: a path the user gave; "" is the
// current folder). nullptr on failure (kErrorPathNotFound, kErrorAccessDenied).
// Counts as kQueryPath.
HeldFolder* HoldFolder(const char* path);
// Holds the folder `name` in `parent` only when it is a real folder, not a link or junction,
// and (POSIX) belongs to the user the process runs as. nullptr on failure: kErrorFileNotFound
// when nothing is there, kErrorAccessDenied for a link, a file or another user's folder.
// Counts as kQueryPath.
HeldFolder* HoldOwnFolder(HeldFolder* parent, const char* name);
// Makes a new folder in `parent` named `prefix` followed by six letters and digits chosen to
// make it new, readable and writable by the user only (mkdirat; CreateDirectoryA), and holds
// it. Its name with the terminating zero goes into `name` of `size` bytes (strlen(prefix) + 7
// at least). nullptr on failure: kErrorAccessDenied when `parent` cannot be written,
// kErrorDiskFull, kErrorFilenameTooLong. Counts as kMakeFolder.
HeldFolder* MakeUniqueFolder(HeldFolder* parent, const char* prefix, char* name, size_t size);
// Lets go of the folder (and of its lock); nullptr does nothing.
void ReleaseFolder(HeldFolder* folder);

// The identity of the held folder (as IdentifyFile gives it).
bool IdentifyFolder(HeldFolder* folder, FileIdentity* identity);

// A lock on a held folder that every process of this library respects: at most one holder at
// a time, also within one process (flock(2) of the held descriptor; on Windows a hidden file
// ".qorlex3-lock" in it, opened without sharing and deleted when closed). It goes when
// released, when the folder is, or when the process ends, however it ends. Waits at most
// `waitMilliseconds` for another holder to let go (kWaitForever: as long as it takes), then
// fails with kErrorSharingViolation; another failure: kErrorAccessDenied, or on Windows
// kErrorAlreadyExists when a file of the lock's name is there that nothing holds. An
// interrupt ends the wait as it ends the process. Counts as kLock.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
bool LockHeldFolder(HeldFolder* folder, uint32_t waitMilliseconds);
void UnlockHeldFolder(HeldFolder* folder);

// What `name` in the folder is, a link not followed: kSpecial for a link, a junction, a
// device, a FIFO or a socket. With `identity`, a file's or folder's identity is written there.
// Counts as kQueryPath.
PathKind QueryEntry(HeldFolder* folder, const char* name, FileIdentity* identity);

// Calls visit(name, context) for each entry of the held folder whose name begins with `prefix`
// ("." and ".." never, nor the Windows lock file). False when it cannot be read. Counts as
// kQueryPath.
bool ListEntries(HeldFolder* folder, const char* prefix,
                 void (*visit)(const char* name, void* context), void* context);

// Removes the file `name` (never a folder; a link itself, not what it names). Fails with
// kErrorSharingViolation while a handle of the file is open. Counts as kRemove.
bool RemoveEntry(HeldFolder* folder, const char* name);
// Removes the empty folder `name`, never through a link: kErrorDirNotEmpty when it is not
// empty. On Windows the folder must not be held. Counts as kRemove.
bool RemoveSubfolder(HeldFolder* folder, const char* name);

// Renames `fromName` in `from` to `toName` in `to`, replacing a file of that name, with the
// rules of MoveFileReplacing (same volume; the old file or the new one at every moment;
// share modes). Counts as kMove.
bool MoveEntry(HeldFolder* from, const char* fromName, HeldFolder* to, const char* toName);

// Writes a folder's entries through to the device, so that renames in it survive a power
// loss (fsync(2) of the folder). The Win32 backend has nothing to do (renames are written
// through) and returns true. Counts as kFlush.
bool SyncFolder(HeldFolder* folder);

// Small files of this library's own in a held folder: written whole as a new file (never
// through a link; kErrorAlreadyExists when the name is taken), with `flush` also to the
// device, or
// read whole into `buffer` of `size` bytes (false with kErrorInsufficientBuffer when it does
// not fit; kErrorAccessDenied for a link or what is no regular file of the process's user).
// Count as kMakeFolder and kQueryPath.
bool WriteNewFile(HeldFolder* folder, const char* name, const void* data, size_t size, bool flush);
bool ReadOwnFile(HeldFolder* folder, const char* name, char* buffer, size_t size, size_t* read);

// ---------------------------------------------------------------------------------------
// Interrupts: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and the console closing
// on Windows. A file-size limit (SIGXFSZ) ends nothing: the write that passes it fails with
// kErrorFileTooLarge.
//
// A path listed here is removed when an interrupt arrives (files and empty folders, the
// latest listed first), and then the process ends as that interrupt ends it. The handlers
// are installed by the first listing or hold, and only for an interrupt whose disposition is still
// the default: a process that handles an interrupt itself keeps its handler. Everything the
// handlers do is async-signal-safe.
//
// Lists a path (at most 4095 bytes; 64 paths at a time). Returns the slot to unlist it by, or
// -1 on failure (kErrorFilenameTooLong, kErrorTooManyOpenFiles when the table is full).
int ListForInterruptRemoval(const char* path);
// Takes a listed path off the list; a slot of -1 does nothing.
void UnlistForInterruptRemoval(int slot);
// While held, an interrupt that arrives is kept pending; releasing runs it (removal, end of
// the process). For steps that must not be cut in the middle, such as putting a pair of
// files in place. Holds nest.
void HoldInterrupts();
void ReleaseInterrupts();
// Whether an interrupt arrived during the hold and waits for its release: a step that can
// still be undone undoes itself before it releases.
bool InterruptPending();
// For a step that can no longer be undone: takes the pending interrupt off, so that
// releasing the hold does not end the process (the caller says that it came too late and
// ends as it would have). True when one was pending.
bool TakePendingInterrupt();

// ---------------------------------------------------------------------------------------
// File mappings.
//
// A mapping object covers the first `size` bytes of a file opened with read and write
// access; creating it grows a shorter file to `size` bytes, zero-filled
// (CreateFileMappingA, PAGE_READWRITE). A view makes those bytes addressable
// (MapViewOfFile, FILE_MAP_WRITE). Both are released in the order view, then mapping.
// A fault while a view's bytes are read or written (the device failed) is raised as the
// structured exception kExceptionInPageError (on POSIX: the SIGBUS of the mapping).
struct MappingTag;
using MappingHandle = MappingTag*;

MappingHandle CreateMapping(Handle file, uint64_t size);  // nullptr on failure
void* MapView(MappingHandle mapping, uint64_t size);      // nullptr on failure
bool FlushView(void* view, uint64_t size);                // FlushViewOfFile
bool UnmapView(void* view);                               // UnmapViewOfFile
bool CloseMapping(MappingHandle mapping);                 // CloseHandle of the mapping

// A hint for a long pass over a view: its bytes [offset, offset + size) are written for good,
// so start writing them to the file now, and FlushView later finds them on their way instead
// of starting it all. It changes no byte, reports nothing and is not a fault point; where the
// system offers nothing that matches it does nothing (the Win32 backend).
void StartViewWriteBack(void* view, uint64_t offset, uint64_t size);

// A read-only view of the bytes [offset, offset + size) of a file opened with read access
// (CreateFileMappingA with PAGE_READONLY, MapViewOfFile with FILE_MAP_READ), for copying
// parts of many rows without a read each. `data` points at the byte at `offset`; the view
// itself begins at the boundary before it. It fails with kErrorHandleEof when the file is
// shorter than offset + size. Touching bytes the file lost meanwhile (cut short while mapped)
// or the device failed to deliver raises kExceptionInPageError. UnmapReadView releases it
// and reports whether the file still held all of its bytes (on POSIX a file may be cut short
// under a view, and bytes of the last page beyond the new end read as zeros without a fault:
// false, with kErrorHandleEof, means what was copied cannot be trusted). The view is not a
// user of the file for share modes on POSIX and lives only for the copy.
struct ReadView {
  const uint8_t* data = nullptr;
  void* base = nullptr;  // what the system mapped; nullptr: no view
  uint64_t length = 0;   // of the mapped range, from base
  uint64_t end = 0;      // the file offset the bytes asked for end at
  Handle file = kInvalidHandle;
};
bool MapReadView(Handle file, uint64_t offset, uint64_t size, ReadView* view);
bool UnmapReadView(ReadView* view);

// ---------------------------------------------------------------------------------------
// Memory.
//
// Zero-filled blocks (GlobalAlloc with GMEM_ZEROINIT on Windows). nullptr on failure, with
// kErrorNotEnoughMemory. The caller owns the block and gives it back with FreeMemory;
// FreeMemory(nullptr) does nothing. Allocations are counted (LiveAllocationCount).
void* AllocZeroed(size_t size);
void FreeMemory(void* block);

// ---------------------------------------------------------------------------------------
// Structured exceptions.
//
// Exception codes are the Win32 ones on both backends. Floating-point faults arrive as the
// specific codes 0xC000008D..0xC0000093: the Win32 backend translates the two codes under
// which SSE faults are reported (STATUS_FLOAT_MULTIPLE_FAULTS and _TRAPS) by the MXCSR
// flags of the context. When one instruction raised several, both backends name the fault
// by the same one (float_state.h says which).
inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005u;
inline constexpr uint32_t kExceptionInPageError = 0xC0000006u;
inline constexpr uint32_t kExceptionFloatDenormal = 0xC000008Du;
inline constexpr uint32_t kExceptionFloatDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kExceptionFloatInexact = 0xC000008Fu;
inline constexpr uint32_t kExceptionFloatInvalid = 0xC0000090u;
inline constexpr uint32_t kExceptionFloatOverflow = 0xC0000091u;
inline constexpr uint32_t kExceptionFloatStackCheck = 0xC0000092u;
inline constexpr uint32_t kExceptionFloatUnderflow = 0xC0000093u;
inline constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094u;

inline bool IsFloatException(uint32_t code) {
  return code >= kExceptionFloatDenormal && code <= kExceptionFloatUnderflow;
}

// What a guard's filter decides for an exception code.
enum class FilterResult {
  kHandle,          // EXCEPTION_EXECUTE_HANDLER: the guard handles it
  kContinueSearch,  // EXCEPTION_CONTINUE_SEARCH: it passes on to the enclosing guard
};

using GuardBody = void (*)(void* context);
using GuardFilter = FilterResult (*)(uint32_t code, void* context);
using GuardUnwind = void (*)(void* context);

// Runs body(context) under a guard.
// - Body returns normally: the result is true.
// - A structured exception (a processor fault or RaiseNonContinuable) occurs inside the body
//   or anything it calls: filter(code, context) is asked. kHandle: the body is abandoned,
//   *code receives the exception code and the result is false. kContinueSearch: unwind(context)
//   runs (may be null), then the exception passes on to the enclosing guard with the same
//   code; when no guard encloses it the process ends as with an unhandled exception.
// Because a handled exception abandons the body without running C++ destructors, a body
// must not own objects with non-trivial destructors; its clean-up belongs after the guard
// (handled or not) and in `unwind` (passing through).
// The floating-point control state at entry is restored when an exception is handled.
bool GuardedCall(GuardBody body, GuardFilter filter, GuardUnwind unwind, void* context,
                 uint32_t* code);

// Raises `code` as a non-continuable exception with no arguments
// (RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr)). Never returns.
[[noreturn]] void RaiseNonContinuable(uint32_t code);

// Lambda form of GuardedCall: Guarded([&]{...}, [&](uint32_t c){...}, [&]{...}, &code).
template <class Body, class Filter, class Unwind>
bool Guarded(Body&& body, Filter&& filter, Unwind&& unwind, uint32_t* code) {
  struct Parts {  // the deduced types are references when lvalues are passed
    std::remove_reference_t<Body>* body;
    std::remove_reference_t<Filter>* filter;
    std::remove_reference_t<Unwind>* unwind;
  } parts{&body, &filter, &unwind};
  return GuardedCall([](void* p) { (*static_cast<Parts*>(p)->body)(); },
                     [](uint32_t c, void* p) { return (*static_cast<Parts*>(p)->filter)(c); },
                     [](void* p) { (*static_cast<Parts*>(p)->unwind)(); }, &parts, code);
}

// ---------------------------------------------------------------------------------------
// Floating-point control. Exceptions are masked in the normal state.
inline constexpr uint32_t kFloatInvalid = 0x01;
inline constexpr uint32_t kFloatDenormal = 0x02;
inline constexpr uint32_t kFloatDivideByZero = 0x04;
inline constexpr uint32_t kFloatOverflow = 0x08;
inline constexpr uint32_t kFloatUnderflow = 0x10;
inline constexpr uint32_t kFloatInexact = 0x20;
inline constexpr uint32_t kFloatAll = 0x3F;

// Unmasks the given exceptions (x87 and SSE alike) and clears pending flags; returns the
// set that was unmasked before, for RestoreFloatExceptions. For tests of the guards.
uint32_t UnmaskFloatExceptions(uint32_t exceptions);
void RestoreFloatExceptions(uint32_t previouslyUnmasked);
// The exceptions currently unmasked (0 in the normal state). The fast vectorised paths are
// taken only when this is 0, so guards see exactly the faults of the scalar arithmetic.
uint32_t UnmaskedFloatExceptions();

// ---------------------------------------------------------------------------------------
// Message box (MessageBoxA). Styles are the Win32 values.
inline constexpr uint32_t kMbOk = 0x00;
inline constexpr uint32_t kMbIconError = 0x10;
inline constexpr uint32_t kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;

using Window = void*;
// The window with the keyboard focus (GetFocus), or nullptr. Always nullptr on POSIX.
Window FocusWindow();

// Shows a modal message box and returns the button pressed. With a hook installed the hook
// answers instead. Without one, the Win32 backend calls MessageBoxA; the POSIX backend
// writes caption and text to standard error and returns kIdOk at once.
// A null caption means the system's default caption ("Error").
int ShowMessageBox(Window owner, const char* text, const char* caption, uint32_t style);

using MessageBoxHook = int (*)(Window owner, const char* text, const char* caption, uint32_t style);
// Installs a hook (nullptr removes it); returns the previous one. For tests and tools.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// ---------------------------------------------------------------------------------------
// Terminals. For tools: whether a standard stream (0 input, 1 output, 2 error) is a
// terminal (isatty; on Windows a console), so progress bars appear only there.
bool IsTerminal(int fd);

// Writes all `size` bytes to the process's standard output (write(2) on descriptor 1;
// WriteFile on the standard output handle), past anything a C++ stream of the process holds
// unflushed. False on failure with the last-error value set (kErrorDiskFull when no byte
// could be written). Counts as a call of kind kWrite.
bool WriteStandardOutput(const void* data, size_t size);

// ---------------------------------------------------------------------------------------
// Modules.
using Module = void*;

// The handle of an already loaded module by file name (GetModuleHandleA); nullptr if none.
Module FindLoadedModule(const char* name);
// The module's full file name (GetModuleFileNameA); false on failure or when it does not fit.
bool ModuleFileName(Module module, char* buffer, uint32_t size);
// The size of a file's version resource (GetFileVersionInfoSizeA); 0 on failure.
uint32_t FileVersionInfoSize(const char* path);
// Reads the version resource into `block` of `size` bytes (GetFileVersionInfoA).
bool FileVersionInfo(const char* path, uint32_t size, void* block);
// The product version of the fixed record of a version resource block
// (VerQueryValueA of "\\", VS_FIXEDFILEINFO dwProductVersionMS and LS).
bool QueryProductVersion(const void* block, uint32_t* productVersionMS, uint32_t* productVersionLS);
// On POSIX a library built for this layer carries its version resource as a data symbol
// of this C name and type (the fixed part of VS_FIXEDFILEINFO that the library reads);
// FileVersionInfo copies it into the caller's block.
inline constexpr const char* kVersionInfoName = "QxVersionInfo";
inline constexpr uint32_t kVersionSignature = 0xFEEF04BDu;
struct VersionInfo {
  uint32_t signature;  // kVersionSignature
  uint32_t productVersionMS;
  uint32_t productVersionLS;
  uint32_t fileVersionMS;
  uint32_t fileVersionLS;
};
// An exported operation by ordinal (GetProcAddress with MAKEINTRESOURCE); nullptr if none.
// On POSIX ordinal n is the C symbol "QxOrdinal<n>" (e.g. "QxOrdinal120"), which libraries
// built for this layer export beside the name.
void* ProcByOrdinal(Module module, uint16_t ordinal);
// An exported operation by name (GetProcAddress); nullptr if none.
void* ProcByName(Module module, const char* name);

// Loads a library by path the way the host does (LoadLibraryA; a path with a folder through
// LoadLibraryExA with the altered search path, so the libraries it imports are looked for
// in its own folder first; on POSIX dlopen and then the library's load entry, see below). nullptr on failure: kErrorModNotFound when the file
// cannot be loaded, kErrorDllInitFailed when its load entry refused the load (the library
// has then received its unload call and been unloaded again).
Module LoadLibrary(const char* path);
// Unloads it (FreeLibrary; on POSIX the unload entry runs first, then dlclose).
bool FreeLibrary(Module module);

// The load and unload entry of a library, as DllMain receives it.
inline constexpr uint32_t kProcessDetach = 0;
inline constexpr uint32_t kProcessAttach = 1;
// On POSIX a library built for this layer exports its entry under this C name; LoadLibrary
// calls it with kProcessAttach right after dlopen and FreeLibrary with kProcessDetach.
inline constexpr const char* kLibraryEntryName = "QxLibraryEntry";
using LibraryEntry = int (*)(Module self, uint32_t reason);

// ---------------------------------------------------------------------------------------
// Text of the process's multibyte code page.
// The character after the one at `p` (CharNextA); p itself at the terminating zero.
// The POSIX backend's code page is single-byte.
const char* NextChar(const char* p);

// ---------------------------------------------------------------------------------------
// Fault injection and accounting, for tests.
// The kinds of platform call a fault can be injected into, with the names tests print.
// kFlush counts FlushFile and SyncFolder; kModule FindLoadedModule, ModuleFileName,
// ProcByOrdinal, ProcByName and LoadLibrary; kVersion FileVersionInfoSize, FileVersionInfo
// and QueryProductVersion; kMove MoveFileReplacing and MoveEntry; kRemove DeleteFile, RemoveEntry and RemoveSubfolder;
// kMakeFolder MakeUniqueFolder; kQueryPath QueryPath, ResolveLinks, IdentifyFile and the held
// folders' queries; kAccess CopyAccess; kLock LockHeldFolder; kInterrupt
// ListForInterruptRemoval.
#define QX_PLATFORM_CALLS(X)          \
  X(kOpen, "open")                    \
  X(kRead, "read")                    \
  X(kWrite, "write")                  \
  X(kSeek, "seek")                    \
  X(kSize, "size")                    \
  X(kSetEnd, "set-end")               \
  X(kFlush, "flush")                  \
  X(kClose, "close")                  \
  X(kCreateMapping, "create-mapping") \
  X(kMapView, "map-view")             \
  X(kFlushView, "flush-view")         \
  X(kUnmap, "unmap")                  \
  X(kCloseMapping, "close-mapping")   \
  X(kMapRead, "map-read")             \
  X(kAlloc, "alloc")                  \
  X(kModule, "module")                \
  X(kVersion, "version")              \
  X(kMove, "move")                    \
  X(kRemove, "remove")                \
  X(kMakeFolder, "make-folder")       \
  X(kQueryPath, "query-path")         \
  X(kAccess, "access")                \
  X(kLock, "lock")                    \
  X(kInterrupt, "interrupt")

#define QX_CALL_ENUMERATOR(kind, name) kind,
enum class Call : uint32_t {
  QX_PLATFORM_CALLS(QX_CALL_ENUMERATOR) kAny,  // counts every call of the kinds above
};
#undef QX_CALL_ENUMERATOR

// The name of a kind of call ("read"; "any" for kAny), for messages and test traces.
const char* CallName(Call kind);

// Makes the Nth call (1-based, counted from now) of `kind` fail with the error the
// operating system would give; with `persistent` every later call of that kind fails too.
// Only one fault is armed at a time; arming replaces the previous one.
void InjectFault(Call kind, uint32_t nth, bool persistent);
// Disarms the fault.
void ClearFault();
// How many faults the armed injection has produced so far.
uint32_t InjectedFaultCount();
// The kind of the first call the armed injection failed (with kAny armed, the kind that
// call really was); kAny while it has failed none.
Call FirstInjectedFaultKind();
// Calls of a kind the calling thread made since it started (kAny: all of them). Counted per
// thread so that counting shares nothing between threads.
uint64_t CallCount(Call kind);

// Handles opened through the layer and not yet closed (files, mappings and mapped views),
// and blocks of AllocZeroed not yet freed.
int OpenHandleCount();
int LiveAllocationCount();

// A test buffer of `usable` bytes that ends exactly where an inaccessible page begins, so a
// write one byte beyond it raises kExceptionAccessViolation. Not counted as an allocation.
void* AllocFaultingBuffer(size_t usable);
void FreeFaultingBuffer(void* buffer, size_t usable);

}  // namespace platform
