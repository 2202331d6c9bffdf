// Where the Windows tests run: under Wine or on Windows itself.
#pragma once
#include <windows.h>

// True under Wine (its ntdll exports wine_get_version).
inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
