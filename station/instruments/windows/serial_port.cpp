// The station's COM port on Windows: "COM1" itself, through the COM port
// functions. The handle is kept in the class's int: Windows keeps only the
// low 32 bits of a handle significant (HandleToLong / LongToHandle), and
// INVALID_HANDLE_VALUE becomes -1, the class's open-failed value.
#include <windows.h>

#include "instruments/serial_port.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

HANDLE AsHandle(int handle) { return LongToHandle(handle); }

// The line record for SetCommState: binary, the settings' speed, data bits,
// parity and stop bits; with the hardware handshake RTS and DTR follow the
// driver's input handshake while CTS does not hold output back (a meter that
// never raises CTS cannot stop a write).
DCB LineRecord(const PortSettings& settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = settings.baudRate;
  dcb.fBinary = 1;
  dcb.fParity = settings.parity ? 1 : 0;
  dcb.Parity = settings.parity ? EVENPARITY : NOPARITY;
  dcb.ByteSize = settings.dataBits;
  dcb.StopBits = settings.twoStopBits ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fOutxCtsFlow = 0;
  dcb.fRtsControl = settings.rtsCtsHandshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fDtrControl = settings.rtsCtsHandshake ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
  return dcb;
}

}  // namespace

Serial::Serial(PortSettings settings) {
  // The port name as the wide text the Windows API takes.
  wchar_t name[sizeof kCom1Name];
  for (size_t i = 0; i < sizeof kCom1Name; ++i) name[i] = static_cast<wchar_t>(kCom1Name[i]);
  // Exclusive (share mode 0), synchronous I/O.
  HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    ConsolePrint("ERROR: Could not open ");
    ConsolePrint("%s (char *)", kCom1Name);
    ConsolePrint(", %i\r\n", static_cast<int>(error));
    handle_ = kInvalidHandle;
    return;
  }
  handle_ = HandleToLong(port);

  // Reads return at once with what has arrived; writes have no time-out.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  if (!SetCommTimeouts(port, &timeouts)) {
    Close();
    ConsolePrint("ERROR: Could not set com port time-outs");
    return;
  }
  DCB dcb = LineRecord(settings);
  if (!SetCommState(port, &dcb)) {
    Close();
    ConsolePrint("ERROR: Could not set com port parameters");
    return;
  }
}

Serial::~Serial() { Close(); }

void Serial::Close() {
  if (handle_ >= 0) {
    CloseHandle(AsHandle(handle_));
    handle_ = kClosedHandle;
  }
}

void Serial::Write(const char* text, size_t count) {
  if (handle_ < 0) return;
  size_t done = 0;
  while (done < count) {
    DWORD chunk = count - done > 0x10000 ? 0x10000 : static_cast<DWORD>(count - done);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), text + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

int Serial::ReadAvailable(char* buffer, int maxBytes) {
  if (handle_ < 0 || maxBytes <= 0) return -1;
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), buffer, static_cast<DWORD>(maxBytes), &got, nullptr)) return -1;
  return static_cast<int>(got);
}

int Serial::QueuedInput() {
  if (handle_ < 0) return 0;
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(AsHandle(handle_), &errors, &status)) return 0;
  return static_cast<int>(status.cbInQue);
}

// The queue is looked at every millisecond of the program clock; a queue
// longer than at the last look is new input.
int Serial::WaitForInput(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  if (handle_ < 0) {
    GetClock().SleepMs(static_cast<uint32_t>(timeoutMs));
    return 0;
  }
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int queued = QueuedInput();
    const bool arrived = queued > lastQueued_;
    lastQueued_ = queued;
    if (arrived) return 1;
    if (NowMs() >= deadline) return 0;
    GetClock().SleepMs(1);
  }
}
