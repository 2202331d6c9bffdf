// A station's side of the test server's protocol on a socket of its own, for
// tests that run many stations from one process (the station's own link
// takes its server from the environment, one for the whole process).
//
//   WireStation station;
//   if (station.Connect(port)) std::string reply = station.Ask("serial");  // "200 0x..."
#pragma once
#include <string>

class WireStation {
 public:
  ~WireStation() { Close(); }
  // Connects and logs in as this project's station; false (and closed) otherwise.
  bool Connect(int port, int timeoutSeconds = 20);
  bool connected() const { return fd_ >= 0; }
  void Close();
  // The reply line without CR LF; "" (and closed) when the server went away.
  std::string Ask(const std::string& line);

 private:
  int fd_ = -1;
};
