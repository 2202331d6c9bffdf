/*
 * Keeps one logged-in station connection to a loopback test server. Connect opens the socket and
 * sends the login. Ask sends one CR LF line and reads one reply line. Every failure closes the
 * socket, so later Asks return "" until the next Connect.
 */
#include "support/wire_station.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool WireStation::Connect(int port, int timeoutSeconds) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only receives time out, so a silent server makes Ask give up after timeoutSeconds.
  timeval timeout{timeoutSeconds, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    Close();
    return false;
  }
  if (Ask("ID TKTestQ5 0.65 TKTJ:00001702 PW:3C61E92F") == "200") return true;
  Close();
  return false;
}

void WireStation::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string WireStation::Ask(const std::string& line) {
  if (fd_ < 0) return "";
  std::string data = line + "\r\n";
  // A send that does not take the whole line at once counts as a failure.
  if (send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    Close();
    return "";
  }
  std::string reply;
  char c;
  while (recv(fd_, &c, 1, 0) == 1) {
    if (c == '\n') {
      // The reply comes back without its line ending: "200\r\n" gives "200".
      if (!reply.empty() && reply.back() == '\r') reply.pop_back();
      return reply;
    }
    reply += c;
  }
  // On a close, an error or a time-out before the newline, the partial reply is dropped.
  Close();
  return "";
}
