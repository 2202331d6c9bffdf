// The station's COM port (the multimeter's line): termios on POSIX
// (serial_port.cpp), the COM port functions on Windows (windows/).
#pragma once
#include <cstddef>
#include <cstdint>

// The port the station opens; on POSIX the environment variable TKTEST_COM1
// names its device (default /dev/ttyS0), on Windows it is COM1 itself.
constexpr char kCom1Name[] = "COM1";

// Line settings of the port.
struct PortSettings {
  uint32_t baudRate = 9600;
  uint8_t dataBits = 8;  // 7 or 8
  bool parity = false;  // even parity when set
  bool twoStopBits = true;
  bool rtsCtsHandshake = true;  // hardware handshake
};

class Serial {
 public:
  explicit Serial(PortSettings settings);
  virtual ~Serial();
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // True only when the open itself failed (not after a refused configuration).
  bool IsOpenFailed() const { return handle_ == kInvalidHandle; }
  bool IsOpen() const { return handle_ >= 0; }
  // Writes count bytes; while the line holds output back it waits up to 2 s
  // for room, then drops the rest. The result is not used.
  void Write(const char* text, size_t count);
  // Returns at once with what has arrived, at most maxBytes (possibly 0);
  // -1 when the read failed or the port is not open.
  int ReadAvailable(char* buffer, int maxBytes);
  // Bytes waiting in the input queue.
  int QueuedInput();
  // Waits on the program clock until more bytes arrive than were there at
  // the last call (bytes already queued do not count again), at most
  // timeoutMs: 1 when new input came, 0 otherwise (it may return 0 early).
  int WaitForInput(int timeoutMs);

 private:
  void Close();
  static constexpr int kInvalidHandle = -1;  // the open failed
  static constexpr int kClosedHandle = -2;   // closed again
  int handle_ = kInvalidHandle;
  // Edge-triggered readiness of the port: it reports each arrival once, so
  // a reply that is still coming in is waited for without spinning on the
  // part already queued.
  int arrivals_ = -1;
#ifdef _WIN32
  // The Windows side has no readiness to wait on: it compares the input
  // queue with its length at the last wait.
  int lastQueued_ = 0;
#endif
};
