// Opening the station's input files: regular files only (Windows). A pipe,
// a console, a device or a folder is refused before anything is read.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/regular_file.h"

namespace {

// The path as UTF-16; false when it is not valid UTF-8.
bool WidePath(const char* path, std::wstring* wide) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return false;
  wide->assign(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide->data(), n) != n) return false;
  wide->resize(static_cast<size_t>(n - 1));
  return true;
}

}  // namespace

FileOpenStatus OpenRegularFile(const char* path, FILE** file, uint64_t* size, FileReadMode mode) {
  *file = nullptr;
  *size = 0;
  if (path == nullptr || path[0] == '\0') return FileOpenStatus::kCannotOpen;
  std::wstring wide;
  if (!WidePath(path, &wide)) return FileOpenStatus::kCannotOpen;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all; with
  // it, a folder opens and is refused below as not regular, as on POSIX.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FileOpenStatus::kCannotOpen;
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER length;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return FileOpenStatus::kNotRegular;
  }
  if (!GetFileSizeEx(handle, &length) || length.QuadPart < 0) {
    CloseHandle(handle);
    return FileOpenStatus::kCannotOpen;
  }
  const bool text = mode == FileReadMode::kText;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | (text ? _O_TEXT : _O_BINARY));
  if (fd < 0) {
    CloseHandle(handle);
    return FileOpenStatus::kCannotOpen;
  }
  FILE* opened = _fdopen(fd, text ? "rt" : "rb");
  if (opened == nullptr) {
    _close(fd);  // closes the handle too
    return FileOpenStatus::kCannotOpen;
  }
  *file = opened;
  *size = static_cast<uint64_t>(length.QuadPart);
  return FileOpenStatus::kOpened;
}
