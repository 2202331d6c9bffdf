// The client side of the server's line protocol, as tktest-server upload
// uses it: one connection, logged in as one station, one request and one
// reply line at a time. Replies are read with replies.h.
#pragma once
#include <cstdint>
#include <string>

class UploadConnection {
 public:
  UploadConnection() = default;
  ~UploadConnection();
  UploadConnection(const UploadConnection&) = delete;
  UploadConnection& operator=(const UploadConnection&) = delete;

  // Connects to HOST:PORT (a name or an IPv4 address) and logs in. False
  // with *error.
  bool Open(const std::string& host, int port, uint32_t station, uint32_t password, std::string* error);
  // Sends bytes and reads one reply line (without its line end). A reply
  // not complete within 30 s is an error.
  bool Request(const std::string& bytes, std::string* reply, std::string* error);

 private:
  int fd_ = -1;
  std::string buffered_;
};
