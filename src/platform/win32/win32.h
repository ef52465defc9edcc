// <windows.h> for the Win32 backend (internal to src/platform/win32/).
//
// Some of our function names are also Win32 macros (DeleteFile, LoadLibrary) that would
// rename our definitions to the ANSI variants; they are removed here, so the backend
// calls the Win32 functions by their explicit names (::DeleteFileA, ::LoadLibraryA).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef DeleteFile
#undef LoadLibrary

#include "platform/fault.h"
#include "platform/platform.h"
