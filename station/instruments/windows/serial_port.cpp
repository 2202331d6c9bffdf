// The station's COM port on Windows: "COM1" itself, through the COM port
// functions. The handle is kept in the class's int: Windows keeps only the
// low 32 bits of a handle significant (HandleToLong / LongToHandle), and
// INVALID_HANDLE_VALUE becomes -1, the class's open-failed value.
#include <windows.h>

#include "instruments/serial_port.h"
#include "platform/console.h"

const wchar_t* const ComPortNames[8] = {L"COM1",  L"COM2:", L"COM3:", L"COM4:",
                                        L"COM5:", L"COM6:", L"COM7:", L"COM8:"};

namespace {

HANDLE AsHandle(int handle) { return LongToHandle(handle); }

// The line record for SetCommState, field by field from the settings.
DCB LineRecord(const PortSettings& settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = settings.BaudRate;
  dcb.fBinary = settings.fBinary;
  dcb.fParity = settings.fParity;
  dcb.fOutxCtsFlow = settings.fOutxCtsFlow;
  dcb.fOutxDsrFlow = settings.fOutxDsrFlow;
  dcb.fDtrControl = settings.fDtrControl;
  dcb.fDsrSensitivity = settings.fDsrSensitivity;
  dcb.fTXContinueOnXoff = settings.fTXContinueOnXoff;
  dcb.fOutX = settings.fOutX;
  dcb.fInX = settings.fInX;
  dcb.fErrorChar = settings.fErrorChar;
  dcb.fNull = settings.fNull;
  dcb.fRtsControl = settings.fRtsControl;
  dcb.fAbortOnError = settings.fAbortOnError;
  dcb.XonLim = settings.XonLim;
  dcb.XoffLim = settings.XoffLim;
  dcb.ByteSize = settings.ByteSize;
  dcb.Parity = settings.Parity;
  dcb.StopBits = settings.StopBits;
  dcb.XonChar = settings.XonChar;
  dcb.XoffChar = settings.XoffChar;
  dcb.ErrorChar = settings.ErrorChar;
  dcb.EofChar = settings.EofChar;
  dcb.EvtChar = settings.EvtChar;
  return dcb;
}

}  // namespace

Serial::Serial(PortSettings settings) {
  // Exclusive (share mode 0), synchronous I/O.
  HANDLE port = CreateFileW(ComPortNames[0], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    char name[100];
    size_t n = 0;
    for (const wchar_t* w = ComPortNames[0]; *w != L'\0' && n + 1 < sizeof name; ++w)
      name[n++] = (*w < 0x80) ? static_cast<char>(*w) : '?';
    name[n] = '\0';
    AppendText(name, sizeof name, " (char *)");
    ConsolePrint("ERROR: Could not open ");
    ConsolePrint("%s", name);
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
