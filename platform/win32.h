#pragma once
// The few Win32 file and time calls the engine is written against, provided on Linux with the
// results the engine relies on. Names, structures and contracts follow Win32 so that the engine
// reads the same on both platforms; a Windows build would include <windows.h> instead.
//
// Paths are UTF-16 (as QString::utf16() gives them) and reach the file system exactly as written:
// on Linux a backslash is an ordinary file-name character, so callers turn separators into "/"
// before calling.

#include <cstdint>

typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef int BOOL;
typedef void *HANDLE;
typedef char16_t WCHAR;
typedef const WCHAR *LPCWSTR;
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

/// 100-nanosecond ticks since 1601-01-01 UTC, split in two 32-bit words.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x100;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;

/// Current UTC time, with milliseconds and the Windows day of week (Sunday 0).
void GetSystemTime(SYSTEMTIME *lpSystemTime);
/// Refuses what Windows refuses: year outside 1601..30827, bad month, a day beyond the month,
/// hour >= 24, minute or second >= 60, milliseconds >= 1000. The day of week is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, FILETIME *lpFileTime);
/// Day of week as Windows gives it (Sunday 0). Fails for ticks of 0x8000000000000000 and above.
BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, SYSTEMTIME *lpSystemTime);
/// -1, 0 or 1.
LONG CompareFileTime(const FILETIME *lpFileTime1, const FILETIME *lpFileTime2);

/// Directory 0x10, read-only 0x1 (no write permission bit), hidden 0x2 (name starts with "."),
/// archive 0x20 (regular file); INVALID_FILE_ATTRIBUTES when the path cannot be read.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
/// Only read-only has a meaning here: setting it removes every write permission bit, clearing it
/// gives the owner's write bit back. INVALID_FILE_ATTRIBUTES is refused and changes nothing.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

/// Opens an existing file or folder for setting its times (OPEN_EXISTING only).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
/// Last-access and last-write times to the 100 ns; a null pointer leaves that time alone, and so
/// do the FILETIME values 0 and all bits set, as on Windows (never a 1601 date). The
/// creation time is written where the file system can hold it (NTFS through the
/// "system.ntfs_crtime" attribute); elsewhere Linux cannot set it and it is silently left.
BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime);
BOOL CloseHandle(HANDLE hObject);

/// Without MOVEFILE_REPLACE_EXISTING an existing target is never replaced, not even in a race.
/// With MOVEFILE_COPY_ALLOWED a move across file systems copies to a temporary name beside the
/// target, flushes it, links it into place and only then removes the source; on any failure the
/// source is untouched and nothing is left under the target name.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
/// With bFailIfExists an existing target is never replaced; no partial file is ever left under
/// the target name. The copy keeps the source's permissions and last-write time.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

/// errno of the last failed call above on this thread (0 after a success); for messages only.
DWORD GetLastError();

// Helpers of our own, not Win32.
/// What GetFileAttributesW gives for an entry of this st_mode at this (file-system) path, for a
/// caller that has read the status already and need not read it twice.
DWORD fileAttributesOf(uint32_t mode, const char *path);
uint64_t fileTimeTicks(const FILETIME &ft);
FILETIME fileTimeFromTicks(uint64_t ticks);
