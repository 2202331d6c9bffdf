// Winsock start-up and clean-up of the station.
#include "platform/sockets.h"

#include <winsock2.h>

// Asks for Winsock 2.2 and returns WSAStartup's error code unchanged. On success, the low byte of
// the granted version is the major number and the high byte is the minor.
int SocketStartup(int* grantedMajor, int* grantedMinor) {
  WSADATA data;
  int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) return result;
  if (grantedMajor != nullptr) *grantedMajor = LOBYTE(data.wVersion);
  if (grantedMinor != nullptr) *grantedMinor = HIBYTE(data.wVersion);
  return 0;
}

int SocketCleanup() { return WSACleanup(); }
