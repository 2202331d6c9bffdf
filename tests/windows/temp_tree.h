// Temporary directories of the Windows tests.
#pragma once
#include <windows.h>

#include <string>

// Removes a directory tree through the wide calls: a name with no
// single-byte form cannot be deleted through the "A" calls.
inline void RemoveTreeWide(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring full = path + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTreeWide(full);
      else DeleteFileW(full.c_str());
    } while (FindNextFileW(h, &entry));
    FindClose(h);
  }
  RemoveDirectoryW(path.c_str());
}

inline void RemoveTree(const std::string& path) {
  wchar_t wide[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH) > 0) RemoveTreeWide(wide);
}
