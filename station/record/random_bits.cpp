// Random bits from /dev/urandom (POSIX).
#include "record/random_bits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

// Reads eight bytes from /dev/urandom, continuing from got because read may return fewer; an error
// or end of file (n <= 0) ends the loop early.
uint64_t RandomBits() {
  uint64_t value = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
      ssize_t n = read(fd, bytes + got, sizeof value - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    if (got == sizeof value) return value;
  }
  // Reached when the device cannot be opened or gave fewer than eight bytes.
  return MixedFallbackBits(static_cast<uint64_t>(getpid()));
}
