// Whole-or-nothing file write for the run records (Windows): the bytes go to
// a temporary file, FlushFileBuffers puts it on disk, and MoveFileExW with
// MOVEFILE_WRITE_THROUGH replaces the record only once the move is on disk.
// Errors are returned as errno values, as on POSIX.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "record/record_file.h"
#include "record/record_write_probe.h"

namespace {

constexpr size_t kWriteChunk = 4096;
constexpr ULONGLONG kStaleTemporarySeconds = 3600;

// The Win32 error as the errno value callers already know.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
  }
}

bool Wide(const char* text, std::wstring* wide) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return false;
  wide->assign(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), n) != n) return false;
  wide->resize(static_cast<size_t>(n - 1));
  return true;
}

bool EndsWith(const std::wstring& text, const wchar_t* tail) {
  const size_t b = wcslen(tail);
  return text.size() >= b && text.compare(text.size() - b, b, tail) == 0;
}

ULONGLONG Seconds(const FILETIME& time) {
  return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000000ull;
}

// Removes temporary files of this writer that are an hour old: left by a
// station killed while writing.
void RemoveStaleTemporaries(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir + L"\\.*.json.tmp").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  FILETIME nowTime;
  GetSystemTimeAsFileTime(&nowTime);
  const ULONGLONG now = Seconds(nowTime);
  do {
    const std::wstring name = entry.cFileName;
    if (name.empty() || name[0] != L'.' || !EndsWith(name, L".json.tmp")) continue;
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    const ULONGLONG written = Seconds(entry.ftLastWriteTime);
    if (now >= written && now - written >= kStaleTemporarySeconds) DeleteFileW((dir + L"\\" + name).c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

int WriteAll(HANDLE file, const char* data, size_t length, int* step) {
  size_t done = 0;
  while (done < length) {
    CallRecordWriteProbe(step);
    const size_t chunk = length - done < kWriteChunk ? length - done : kWriteChunk;
    DWORD n = 0;
    if (!WriteFile(file, data + done, static_cast<DWORD>(chunk), &n, nullptr)) return ErrnoOf(GetLastError());
    if (n == 0) return EIO;
    done += n;
  }
  return 0;
}

}  // namespace

int WriteFileWhole(const char* dir, const char* name, const char* data, size_t length) {
  if (dir == nullptr || name == nullptr || name[0] == 0 || name[0] == '.' || strchr(name, '/') != nullptr ||
      strchr(name, '\\') != nullptr || strchr(name, ':') != nullptr)
    return EINVAL;
  char temporary[512];
  if (FormatText(temporary, sizeof temporary, ".%s.tmp", name) != static_cast<int>(strlen(name) + 5)) return ENAMETOOLONG;
  std::wstring wideDir, wideName, wideTemporary;
  if (!Wide(dir, &wideDir) || !Wide(name, &wideName) || !Wide(temporary, &wideTemporary)) return EINVAL;
  const std::wstring finalPath = wideDir + L"\\" + wideName;
  const std::wstring temporaryPath = wideDir + L"\\" + wideTemporary;
  int step = 0;
  CallRecordWriteProbe(&step);
  if (!CreateDirectoryW(wideDir.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return ErrnoOf(error);
  }
  RemoveStaleTemporaries(wideDir);

  CallRecordWriteProbe(&step);
  HANDLE file = CreateFileW(temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  int code = WriteAll(file, data, length, &step);
  if (code == 0) {
    CallRecordWriteProbe(&step);
    if (!FlushFileBuffers(file)) code = ErrnoOf(GetLastError());
  }
  if (!CloseHandle(file) && code == 0) code = ErrnoOf(GetLastError());
  if (code == 0) {
    CallRecordWriteProbe(&step);
    // Write-through: the call returns once the move is on disk, which stands
    // in for the POSIX flush of the folder.
    if (!MoveFileExW(temporaryPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      code = ErrnoOf(GetLastError());
  }
  if (code != 0) {
    DeleteFileW(temporaryPath.c_str());
    return code;
  }
  // The same steps as on POSIX, so a test's probe counts alike: the folder
  // flush step has nothing left to do here.
  CallRecordWriteProbe(&step);
  CallRecordWriteProbe(&step);
  return 0;
}
