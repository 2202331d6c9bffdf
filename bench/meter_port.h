// The bench multimeter's end of its serial line. On POSIX a new
// pseudo-terminal whose other side the station opens (meter_port.cpp); on
// Windows a COM port, the far end of a null-modem pair whose near end is the
// station's COM1 (windows/meter_port.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class MeterPort {
 public:
  MeterPort() = default;
  ~MeterPort() { Close(); }
  MeterPort(const MeterPort&) = delete;
  MeterPort& operator=(const MeterPort&) = delete;

  // Opens the line; name is the COM port on Windows and unused on POSIX.
  // 0, or an error code (errno, or the Windows error).
  int Open(const std::string& name);
  void Close();
  bool IsOpen() const;
  // What the station opens: the pseudo-terminal's path, or the COM port.
  std::string StationSide() const { return stationSide_; }
  // Reads what has arrived without waiting: bytes read, 0 when none.
  int Read(char* buffer, int capacity);
  // Writes the bytes (bounded retries when the line is full); bytes written.
  size_t Write(const char* data, size_t size);
  // Bytes waiting in the station side's input queue, or -1 when this end
  // cannot see them (a COM port pair).
  int StationQueued() const;
  // Waits up to timeoutUs for bytes to read (it may return early).
  void WaitInput(int64_t timeoutUs);

 private:
  std::string stationSide_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int master_ = -1;
  int slave_ = -1;
#endif
};
