#pragma once
// The few Win32 file and time calls the engine is written against, provided on Linux with the
// results the engine relies on. Names, structures and contracts follow Win32 so that the engine
// reads the same on both platforms; a Windows build would include <windows.h> instead.
//
// The calls only turn wide paths into file-system paths and errno into the last error; the work
// is done in the files of one concern each, which callers include for what they use themselves:
// diskpath (a QString as a disk path), filetimecalendar (FILETIME and SYSTEMTIME arithmetic),
// safetransfer (no-replace moves and copies, contents, extended attributes, flushes), leftovers
// (process marks and temporary names of a dead pass), setaside, contents, trash (the
// freedesktop trash), errortext and crashpoint.
//
// Paths are UTF-16 (as QString::utf16() gives them) and reach the file system exactly as written:
// on Linux a backslash is an ordinary file-name character, so callers turn separators into "/"
// before calling. A wide path ends at its first NUL, as on Windows, so a QString holding a NUL
// must never be handed over through utf16(): widePath() below refuses such a string, and every
// call here fails with EINVAL for a null path instead of acting on a shorter one.

#include <QByteArray>
#include <QString>

struct statx;

#include "platform/win32types.h"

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

/// Opens an existing file or folder for setting its times (OPEN_EXISTING only). A symbolic link
/// is opened itself, never followed: its times are then the link's own, so that setting times on
/// a link in a tidied tree cannot change a file elsewhere.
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
/// target (see temporary names below), flushes it, links it into place and only then removes the
/// source; on any failure the source is untouched and nothing is left under the target name. A
/// source that cannot be removed because its file system or folder will not let it go (EROFS,
/// EACCES, EPERM: a locked card) stays where it is and the move succeeds with the flushed copy in
/// place, as Windows does. Only regular files are copied: anything else (a FIFO put in the
/// source's place meanwhile, a device) is refused with EINVAL without ever blocking on it; a move
/// within one file system renames whatever is there.
/// A symbolic link is moved as a link, never as its target's content, and still names the same
/// file afterwards: when its target is relative and it changes folders, the link at the new place
/// gets the absolute form of that target.
/// A copy keeps the source's permission bits except set-user-ID and set-group-ID, its last-write
/// time, and its user.* extended attributes where the target's file system takes them; a move
/// also keeps the last-access time and, where allowed, the owner.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
/// With bFailIfExists an existing target is never replaced; no partial file is ever left under
/// the target name. The copy keeps what a copy made by MoveFileExW keeps (but the last-access
/// time) and is not flushed: syncFileSystemOf at the end of a pass makes all copies durable at
/// once. Only regular files are copied (EINVAL otherwise, without blocking); a symbolic link
/// is followed and its target's content copied.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

/// errno of the last failed call above on this thread (0 after a success); for messages only.
DWORD GetLastError();
/// Sets what GetLastError gives on this thread.
void SetLastError(DWORD dwErrCode);

// Helpers of our own, not Win32.

/// The wide form of a path for the calls above, or null (which they refuse with EINVAL) when the
/// path holds a NUL character. Valid while `path` lives unchanged.
LPCWSTR widePath(const QString &path);
/// The status of the file a handle of CreateFileW stands for, read through its descriptor (no
/// path to look up again). False, status untouched, for a handle of a symbolic link or when it
/// cannot be read.
bool statusOfHandle(HANDLE hFile, struct statx *status);

/// Gives such a temporary copy the name to, never replacing anything there (EEXIST); the
/// temporary name goes. On failure (GetLastError: EEXIST when the name is taken) the temporary
/// copy is left as it was.
BOOL nameTemporary(const QByteArray &temporary, const QString &to);

/// What GetFileAttributesW gives for an entry of this st_mode at this (file-system) path, for a
/// caller that has read the status already and need not read it twice.
DWORD fileAttributesOf(uint32_t mode, const char *path);
