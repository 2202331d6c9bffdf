/*
 * Prepares a station run inside the test process: it writes the files the station reads into the
 * current directory, and it starts a TestServer on a free port whose address goes into
 * TKTEST_SERVER.
 */
#include "support/station_work_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "firmware/image_file.h"
#include "support/child_process.h"

void WriteStationWorkFiles() {
  WriteFileText("TKTestQ5.cfg",
                "SSID:TKBench\nPASS:q5-bench-pass\nWireless_IP:127.0.0.3\nWireless_SubNet:255.255.255.0\n"
                "Wireless_Gateway:127.0.0.1\nWireless_DHCP:0\nEthernet_IP:127.0.0.2\nEthernet_DHCP:0\n");
  // A 128-byte header followed by 131072 payload bytes; BuildImageHeader fills in the header for
  // that payload size.
  std::string image(128 + 131072, '\x5A');
  BuildImageHeader(100007021, 0.6606f, 131072, reinterpret_cast<uint8_t*>(image.data()));
  WriteFileText("Q5recovery_6606.bin", image);
}

std::unique_ptr<TestServer> StartStationServer(const std::string& db) {
  ServerOptions options;
  options.port = 0;
  options.db = db;
  auto server = std::make_unique<TestServer>(options);
  std::string error;
  // ADD_FAILURE does not stop the test, so callers must check for null.
  if (server->Start(&error) != 0) {
    ADD_FAILURE() << "the test server did not start: " << error;
    return nullptr;
  }
  // The 1 overwrites any earlier value, so the station reports to the server started last.
  setenv("TKTEST_SERVER", ("127.0.0.1:" + std::to_string(server->port())).c_str(), 1);
  return server;
}
