// Directory walk on Windows: FindFirstFileW / FindNextFileW, paths joined
// with "\\".
#include <windows.h>

#include <string>
#include <vector>

#include "firmware/file_search.h"

namespace {

std::wstring Widen(const char* text) {
  int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size);
  wide.resize(static_cast<size_t>(size - 1));
  return wide;
}

// The single-byte form of a path; false when a character has none (such a
// path is left out: a replacement character could name another file).
bool Narrow(const std::wstring& wide, std::string* text) {
  BOOL lossy = FALSE;
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return false;
  text->assign(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, text->data(), size, nullptr, nullptr);
  text->resize(static_cast<size_t>(size - 1));
  return true;
}

}  // namespace

bool CollectFiles(const char* directory, const char* mask, std::vector<std::string>* paths) {
  paths->clear();
  const std::wstring wideMask = Widen(mask);
  std::vector<std::wstring> stack{Widen(directory)};
  while (!stack.empty()) {
    std::wstring current = std::move(stack.back());
    stack.pop_back();
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((current + L"\\" + wideMask).c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return false;
    do {
      const wchar_t* name = entry.cFileName;
      if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
      std::wstring path = current + L"\\" + name;
      // A reparse point (junction, link) to a directory is listed as a file,
      // so that a link loop cannot make the walk endless.
      bool isDirectory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                         (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (isDirectory) {
        stack.push_back(std::move(path));
        continue;
      }
      std::string text;
      if (Narrow(path, &text)) paths->push_back(std::move(text));
    } while (FindNextFileW(listing, &entry));
    DWORD error = GetLastError();
    FindClose(listing);
    if (error != ERROR_NO_MORE_FILES) return false;
  }
  return true;
}
