// The station port under an idle flood from many addresses, each under the
// per-address cap: when every slot is taken, the oldest connection that has
// not logged in makes room, so a station logs in while the flood goes on,
// and stations already logged in keep their connections.
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/served_process.h"

namespace {

TEST(StationPortFlood, TheOldestConnectionNotLoggedInMakesRoomForAStation) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  TempDir dir("tkstationflood");
  ServedProcess server(std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server", dir, {},
                       {"--max-connections", "40", "--max-per-address", "16"});
  ASSERT_NE(server.port(), 0) << server.Errors();

  // Four stations logged in before the flood.
  std::vector<std::unique_ptr<RawClient>> stations;
  for (int i = 0; i < 4; ++i) {
    stations.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", 5000));
    stations.back()->Send(std::string(kStationLogin) + "\r\n");
    ASSERT_EQ(stations.back()->Line(), "200\r\n");
  }
  // 400 idle connections from 25 addresses, 16 each, renewed all along; a
  // station's whole session after every 40.
  std::vector<std::unique_ptr<RawClient>> flood;
  int sessions = 0, failures = 0;
  for (int i = 0; i < 400; ++i) {
    std::string from = "127.0.6." + std::to_string(1 + i / 16);
    flood.push_back(std::make_unique<RawClient>(server.port(), from.c_str(), 300));
    if (i % 40 == 39) {
      ++sessions;
      if (!StationSession(server.port(), 470030000 + static_cast<uint64_t>(i))) ++failures;
    }
  }
  EXPECT_EQ(failures, 0) << "of " << sessions << " station sessions; " << server.Errors();
  // The first of the flood were told and closed; the newest hold the slots.
  EXPECT_EQ(flood.front()->Line(), "503\r\n");
  EXPECT_EQ(flood.back()->Line(), "timeout");
  // The stations logged in before are still served.
  for (auto& station : stations) {
    station->Send("mac\r\n");
    EXPECT_EQ(station->Line().rfind("200 0x", 0), 0u);
  }
  EXPECT_NE(server.Errors().find("not logged in to make room"), std::string::npos) << server.Errors();
}

}  // namespace
