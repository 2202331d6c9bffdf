// The station as a child process on Windows: CreateProcessW in a new
// process group on the rack's console (so that a Ctrl-Break reaches that
// station only), standard input from NUL, output into one pipe.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "rack_file.h"
#include "station_process.h"

namespace {

// The exit code of a console program ended by Ctrl-C or Ctrl-Break.
constexpr DWORD kControlExit = 0xC000013A;

// Two passes: the first asks for the length in UTF-16 units, the second converts into a string of
// that size.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
  return wide;
}

std::string SystemMessage(DWORD code) {
  char text[256];
  // Trailing line breaks and periods are cut so the text fits inside a longer message; a code the
  // system has no text for gives "error N".
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
  return length > 0 ? std::string(text, length) : "error " + std::to_string(code);
}

// The environment block: the rack's, less every station setting, plus the fixture's.
std::vector<wchar_t> Environment(const std::map<std::string, std::string>& settings) {
  // The block is a run of NUL-ended "NAME=value" strings closed by one more NUL, the form that
  // CREATE_UNICODE_ENVIRONMENT takes.
  std::vector<wchar_t> block;
  wchar_t* strings = GetEnvironmentStringsW();
  const std::vector<std::string>& names = StationSettingNames();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring text(entry);
    // The search for '=' starts at index 1, so an entry whose name begins with '=', such as the
    // system's per-drive folder entries, keeps it in its name.
    std::wstring name = text.substr(0, text.find(L'=', 1));
    bool station = false;
    // Names match without case, as Windows environment names do, so TKM_TCP_PORT and tkm_tcp_port
    // are both removed.
    for (const std::string& n : names) station = station || _wcsicmp(name.c_str(), Wide(n).c_str()) == 0;
    if (!station) block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : settings) {
    std::wstring text = Wide(name + "=" + value);
    // Settings follow the filtered entries; each string is copied with its own terminating NUL.
    block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

// Only the control exit code counts as stopped; a Kill ends the process with 1, which reads as an
// ordinary exit code.
bool StationExit::Stopped() const { return DWORD(code) == kControlExit; }

std::string StationExit::Describe() const {
  if (DWORD(code) == kControlExit) return "Ctrl-Break";
  // Codes with the top two bits set are printed in hex, so 3221225477 shows as "exit code
  // 0xC0000005".
  if (DWORD(code) >= 0xC0000000u) {
    char text[32];
    snprintf(text, sizeof text, "exit code 0x%08lX", (unsigned long)DWORD(code));
    return text;
  }
  return "exit code " + std::to_string(code);
}

StationProcess::~StationProcess() {
  if (output_ != nullptr) CloseHandle(output_);
  if (process_ != nullptr) CloseHandle(process_);
}

bool StationProcess::Start(const std::string& program, const std::string& folder,
                           const std::map<std::string, std::string>& settings, std::string* error) {
  // Inheritable handles: the station takes the pipe's write end and NUL as its standard handles.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    *error = "pipe: " + SystemMessage(GetLastError());
    return false;
  }
  // Only the write end goes to the station.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // With NUL as input, any read by the station ends at once; if NUL cannot be opened,
  // INVALID_HANDLE_VALUE is passed on and is not closed.
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  // The program is quoted on the command line, so a path with spaces stays one argument.
  std::wstring command = L"\"" + Wide(program) + L"\"";
  std::wstring directory = Wide(folder);
  std::vector<wchar_t> environment = Environment(settings);
  PROCESS_INFORMATION info{};
  // Handle inheritance must be on for the standard handles to reach the station. The new process
  // group's id is the station's process id, which Signal uses to send a Ctrl-Break to it alone.
  BOOL started = CreateProcessW(Wide(program).c_str(), command.data(), nullptr, nullptr, TRUE,
                                CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                directory.c_str(), &startup, &info);
  // Read before CloseHandle can replace the last error.
  DWORD startError = GetLastError();
  // The rack's copy of the write end is closed, so Read sees a broken pipe once the station and
  // anything holding a copy have closed theirs.
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    *error = "cannot run " + program + " in " + folder + ": " + SystemMessage(startError);
    return false;
  }
  // The thread handle is not needed; the process handle is kept for Wait and Signal.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  id_ = info.dwProcessId;
  output_ = readEnd;
  return true;
}

long StationProcess::Read(char* buffer, size_t size) {
  DWORD got = 0;
  // A broken pipe is the normal end of output and reads as 0; any other failure is -1.
  if (!ReadFile(output_, buffer, DWORD(size), &got, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return long(got);
}

StationExit StationProcess::Wait() {
  WaitForSingleObject(process_, INFINITE);
  std::lock_guard<std::mutex> guard(lock_);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  waited_ = true;
  StationExit exit;
  exit.code = int(code);
  FILETIME created, ended, kernel, user;
  if (GetProcessTimes(process_, &created, &ended, &kernel, &user)) {
    // FILETIME counts 100-nanosecond units, so 25,000,000 is 2.5 seconds; if GetProcessTimes
    // fails, cpuSeconds stays 0.
    auto seconds = [](const FILETIME& t) { return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7; };
    exit.cpuSeconds = seconds(kernel) + seconds(user);
  }
  return exit;
}

void StationProcess::Signal(bool kill) {
  std::lock_guard<std::mutex> guard(lock_);
  // Under lock_, as in Wait, so nothing is sent once the exit has been collected.
  if (waited_ || process_ == nullptr) return;
  // Kill ends the process with exit code 1; Stop sends Ctrl-Break to the group named by the
  // process id.
  if (kill)
    TerminateProcess(process_, 1);
  else
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
}

void StationProcess::Stop() { Signal(false); }
void StationProcess::Kill() { Signal(true); }
