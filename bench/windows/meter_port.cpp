// The multimeter's line on Windows: a COM port, the far end of a null-modem
// pair whose near end is the station's COM1.
#include <windows.h>

#include "bench/meter_port.h"

int MeterPort::Open(const std::string& name) {
  if (handle_ != nullptr) return 0;
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::wstring wide(name.begin(), name.end());
  HANDLE port = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  // Reads return at once with what has arrived; the line as the station
  // sets its end (9600 8N2), no handshake on this side.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (!SetCommTimeouts(port, &timeouts) || !SetCommState(port, &dcb)) {
    int error = static_cast<int>(GetLastError());
    CloseHandle(port);
    return error != 0 ? error : ERROR_GEN_FAILURE;
  }
  handle_ = port;
  stationSide_ = "COM1";
  return 0;
}

void MeterPort::Close() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

bool MeterPort::IsOpen() const { return handle_ != nullptr; }

int MeterPort::Read(char* buffer, int capacity) {
  DWORD got = 0;
  if (handle_ == nullptr || !ReadFile(static_cast<HANDLE>(handle_), buffer, static_cast<DWORD>(capacity), &got, nullptr))
    return 0;
  return static_cast<int>(got);
}

size_t MeterPort::Write(const char* data, size_t size) {
  size_t done = 0;
  for (int tries = 0; handle_ != nullptr && done < size && tries < 1000; ++tries) {
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), data + done, static_cast<DWORD>(size - done), &written, nullptr))
      break;
    done += written;
    if (written == 0) Sleep(1);
  }
  return done;
}

int MeterPort::StationQueued() const { return -1; }

// The input queue is looked at every millisecond: a COM port opened for
// synchronous reads has no readiness to wait on.
void MeterPort::WaitInput(int64_t timeoutUs) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>((timeoutUs + 999) / 1000);
  do {
    DWORD errors = 0;
    COMSTAT status{};
    if (handle_ == nullptr || !ClearCommError(static_cast<HANDLE>(handle_), &errors, &status)) return;
    if (status.cbInQue > 0) return;
    Sleep(1);
  } while (GetTickCount64() < end);
}
