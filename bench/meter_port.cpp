// The multimeter's line on POSIX: a pseudo-terminal.
#include "bench/meter_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

// The name argument is ignored, and a second call while already open returns 0. The station opens
// the pseudo-terminal's slave side, whose path is kept in stationSide_.
int MeterPort::Open(const std::string&) {
  if (master_ >= 0) return 0;
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return errno;
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    // errno is saved before Close, whose close calls could overwrite it.
    int e = errno;
    Close();
    return e;
  }
  stationSide_ = name;
  // A slave descriptor kept open: the line stays up between the station's
  // opens, and its termios is raw from the start.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave_ < 0) {
    int e = errno;
    Close();
    return e;
  }
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  // Setting the master non-blocking makes Read return 0 at once when no bytes are waiting.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return 0;
}

void MeterPort::Close() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  // Resetting both descriptors to -1 lets Open create a new terminal later.
  slave_ = master_ = -1;
}

bool MeterPort::IsOpen() const { return master_ >= 0; }

int MeterPort::Read(char* buffer, int capacity) {
  if (master_ < 0) return 0;
  ssize_t n = read(master_, buffer, static_cast<size_t>(capacity));
  // End of file, EAGAIN and other errors all come back as 0 bytes.
  return n > 0 ? static_cast<int>(n) : 0;
}

size_t MeterPort::Write(const char* data, size_t size) {
  size_t done = 0;
  // The loop retries at most 1000 times, sleeping 100 us on EAGAIN, EINTR or a zero-byte write.
  // The result can be short of size.
  for (int tries = 0; master_ >= 0 && done < size && tries < 1000; ++tries) {
    ssize_t n = write(master_, data + done, size - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    else usleep(100);
  }
  return done;
}

int MeterPort::StationQueued() const {
  int queued = 0;
  // Counts bytes sent to the station that it has not read yet; this is 0 without a slave
  // descriptor.
  if (slave_ >= 0) ioctl(slave_, FIONREAD, &queued);
  return queued;
}

void MeterPort::WaitInput(int64_t timeoutUs) {
  pollfd p{master_, POLLIN, 0};
  // Splits microseconds into seconds and nanoseconds; for example, 1500000 becomes 1 s and
  // 500000000 ns.
  timespec pause{static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000};
  // Returns on input or on timeout; the result is not checked, so callers must read to find out
  // which happened.
  ppoll(&p, 1, &pause, nullptr);
}
