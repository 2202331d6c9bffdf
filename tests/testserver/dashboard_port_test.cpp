// The dashboard's port under hostile clients, on real sockets against the
// built server: header floods, slow senders, idle floods and descriptor
// floods, dead live feeds, Range, pipelining, foreign Host names, other
// methods, and HTTPS. Whatever is done to this port, a station logging in
// meanwhile is served.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/served_process.h"

namespace {

std::string Program() { return std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server"; }

// The test keeps many sockets open at once.
void RaiseDescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

std::string Request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

std::string Exchange(int port, const std::string& request, int timeoutMs = 10000) {
  RawClient client(port, "127.0.0.1", timeoutMs);
  if (!client.connected()) return "";
  client.Send(request);
  return client.ReadAll();
}

std::string Host(int port) { return "127.0.0.1:" + std::to_string(port); }

class DashboardPort : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {}) {
    server_ = std::make_unique<ServedProcess>(Program(), dir_, prefix, extra);
    ASSERT_NE(server_->port(), 0) << server_->Errors();
    ASSERT_NE(server_->httpPort(), 0) << server_->Errors();
    // A few runs for the pages to show.
    for (uint64_t device = 470020001; device <= 470020003; ++device)
      ASSERT_TRUE(StationSession(server_->port(), device));
  }
  int http() { return server_->httpPort(); }

  TempDir dir_{"tkdashport"};
  std::unique_ptr<ServedProcess> server_;
};

// 1. Four requests of a million headers each: refused while they arrive, the
// server's memory bounded, the station served throughout.
TEST_F(DashboardPort, HeaderFloodsAreRefusedWithinBoundedMemory) {
  Start();
  const long before = server_->PeakKb();
  StationLoop station(server_->port());
  std::vector<int> statuses(4, -1);
  std::vector<std::thread> floods;
  for (int k = 0; k < 4; ++k) {
    floods.emplace_back([&, k] {
      RawClient client(http(), "127.0.0.1", 10000);
      std::string start = "GET / HTTP/1.1\r\nHost: " + Host(http()) + "\r\n";
      std::string chunk;
      for (int i = 0; i < 5000; ++i) chunk += "X-Flood-" + std::to_string(i % 10) + ": 1\r\n";
      bool open = client.Send(start);
      for (int sent = 0; open && sent < 1000000; sent += 5000) open = client.Send(chunk);
      if (open) client.Send("\r\n");
      statuses[k] = StatusOf(client.ReadAll());
    });
  }
  for (auto& flood : floods) flood.join();
  station.Stop();
  const long peak = server_->PeakKb();
  printf("server peak resident size: %ld kB before the header floods, %ld kB after\n", before, peak);
  for (int status : statuses) EXPECT_TRUE(status == 431 || status == 0) << status;  // 0: closed while sending
  EXPECT_LT(peak, before + 64 * 1024);
  EXPECT_GT(station.sessions(), 0);
  EXPECT_EQ(station.failures(), 0) << "of " << station.sessions() << " station sessions";
  EXPECT_EQ(StatusOf(HttpGet(http(), "/")), 200);
  // 101 small headers: too many, though short.
  std::string many;
  for (int i = 0; i <= 100; ++i) many += "X-H" + std::to_string(i) + ": 1\r\n";
  std::string answer = HttpGet(http(), "/", many);
  EXPECT_EQ(StatusOf(answer), 431);
  EXPECT_NE(BodyOf(answer).find("header fields"), std::string::npos) << answer;
}

// 2. Slow senders are dropped within the request time, idle connections and
// 32 live feeds leave pages served, and feeds whose peer reset free their
// slots at once.
TEST_F(DashboardPort, SlowSendersAreDroppedAndFeedsNeverStarveThePages) {
  Start({"--http-request-timeout", "2"});
  // 45 slow senders from three addresses, a byte every 250 ms.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 45; ++i) {
    std::string from = "127.0.2." + std::to_string(1 + i / 15);
    slow.push_back(std::make_unique<RawClient>(http(), from.c_str(), 500));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  // 32 live feeds from two more addresses.
  std::vector<std::unique_ptr<RawClient>> feeds;
  for (int i = 0; i < 32; ++i) {
    std::string from = "127.0.3." + std::to_string(1 + i / 16);
    feeds.push_back(std::make_unique<RawClient>(http(), from.c_str(), 3000));
    feeds.back()->Send("GET /api/events HTTP/1.1\r\nHost: " + Host(http()) + "\r\n\r\n");
    EXPECT_EQ(StatusOf(feeds.back()->Read(12, 3000)), 200) << i;
  }
  EXPECT_EQ(StatusOf(HttpGet(http(), "/api/events")), 503);  // the 33rd feed
  // Pages answer while all of them are open.
  auto started = std::chrono::steady_clock::now();
  int trickled = 0;
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(3500)) {
    for (auto& client : slow) trickled += client->Send("X") ? 1 : 0;
    RawClient page(http(), "127.0.0.1", 3000);
    page.Send(Request("GET", "/", Host(http())));
    EXPECT_EQ(StatusOf(page.ReadAll()), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Every slow sender was closed by the server, trickling or not.
  int closed = 0;
  for (auto& client : slow) {
    client->Send("X");
    std::string rest = client->Read(1, 500);
    closed += !client->Send("Y\r\n") || rest.empty() ? 1 : 0;
  }
  EXPECT_EQ(closed, 45) << "trickled bytes accepted: " << trickled;
  // The feeds reset (no goodbye): their slots are free again in a moment.
  for (auto& feed : feeds) {
    linger reset{1, 0};
    setsockopt(feed->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  feeds.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<std::unique_ptr<RawClient>> again;
  int opened = 0;
  for (int i = 0; i < 32; ++i) {
    std::string from = "127.0.4." + std::to_string(1 + i / 16);
    again.push_back(std::make_unique<RawClient>(http(), from.c_str(), 3000));
    again.back()->Send("GET /api/events HTTP/1.1\r\nHost: " + Host(http()) + "\r\n\r\n");
    opened += StatusOf(again.back()->Read(12, 3000)) == 200;
  }
  EXPECT_EQ(opened, 32);
}

// 3. Idle connections from many addresses up to the descriptor limit: beyond
// the dashboard's cap they are told so and closed; the station port keeps
// its descriptors and the station is served throughout.
TEST_F(DashboardPort, DescriptorFloodIsCappedAndStationsAreServed) {
  RaiseDescriptorLimit();
  Start({}, {"/usr/bin/prlimit", "--nofile=256:256"});
  StationLoop station(server_->port());
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 600; ++i) {
    std::string from = "127.0.5." + std::to_string(1 + i / 15);
    flood.push_back(std::make_unique<RawClient>(http(), from.c_str(), 2000));
  }
  int refused = 0;
  for (auto& client : flood) refused += client->Read(12, 50).rfind("HTTP/1.1 503", 0) == 0;
  EXPECT_TRUE(StationSession(server_->port(), 470029999));
  station.Stop();
  EXPECT_GE(refused, 600 - 64);
  EXPECT_GT(station.sessions(), 0);
  EXPECT_EQ(station.failures(), 0) << "of " << station.sessions() << "; " << server_->Errors();
  EXPECT_TRUE(server_->child().Running());
  printf("server peak resident size: %ld kB\n", server_->PeakKb());
}

// 4. A Range header is not honoured on generated pages (the whole page, once),
// and two pipelined requests get two answers in order.
TEST_F(DashboardPort, RangeIsIgnoredAndPipelinedRequestsAreAnsweredInOrder) {
  Start();
  std::string whole = HttpGet(http(), "/calibration");
  ASSERT_EQ(StatusOf(whole), 200);
  std::string ranges = "Range: bytes=0-";
  for (int i = 1; i < 2700; ++i) ranges += ",0-";
  std::string ranged = HttpGet(http(), "/calibration", ranges + "\r\n");
  EXPECT_EQ(StatusOf(ranged), 200);
  EXPECT_LT(ranged.size(), whole.size() + 1000);

  RawClient client(http(), "127.0.0.1", 3000);
  client.Send("GET /api/stations HTTP/1.1\r\nHost: " + Host(http()) + "\r\n\r\n" +
              Request("GET", "/api/runs?limit=1", Host(http())));
  std::string both = client.ReadAll();
  size_t first = both.find("HTTP/1.1 200"), second = both.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_NE(both.find("\"stations\""), std::string::npos);
  EXPECT_LT(both.find("\"stations\""), second);
  EXPECT_GT(both.find("\"runs\""), second);
}

// 5. Only IP addresses, localhost and the names given with --http-name:
// a page of another site resolving its name to us reads nothing.
TEST_F(DashboardPort, HostNamesOtherThanTheServedOnesAreRefused) {
  Start({"--http-name", "dash.factory"});
  const std::string port = std::to_string(http());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},       {"LOCALHOST", 200},
      {"[::1]:" + port, 200},     {"dash.factory:" + port, 200},    {"dash.factory.", 200},
      {"rebind.example.com", 421}, {"rebind.example.com:" + port, 421}, {"dash.factory.evil", 421},
      {"127.0.0.1:x", 421},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(http(), Request("GET", "/api/runs", c.host));
    EXPECT_EQ(StatusOf(answer), c.status) << c.host;
    if (c.status == 421) {
      EXPECT_NE(BodyOf(answer).find("host name"), std::string::npos) << answer;
    }
  }
}

// 12. Refusals say what was wrong: 405 for other methods, 414 for a long URL,
// 400 for a request without a Host, 404 only for a missing page.
TEST_F(DashboardPort, RefusalsSayWhatWasWrong) {
  Start();
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    std::string answer = Exchange(http(), Request(method, "/api/runs", Host(http()), "Content-Length: 0\r\n"));
    EXPECT_EQ(StatusOf(answer), 405) << method;
    EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos) << answer;
    EXPECT_NE(BodyOf(answer).find(std::string(method) + " is not served here"), std::string::npos) << answer;
  }
  std::string head = Exchange(http(), Request("HEAD", "/", Host(http())));
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(BodyOf(head), "");

  std::string longUrl = Exchange(http(), Request("GET", "/runs/" + std::string(1 << 20, '1'), Host(http())));
  EXPECT_EQ(StatusOf(longUrl), 414);
  EXPECT_EQ(longUrl.find("Not found"), std::string::npos) << longUrl.substr(0, 400);

  std::string noHost = Exchange(http(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(noHost), 400);
  EXPECT_EQ(noHost.find("Not found"), std::string::npos) << noHost.substr(0, 400);

  std::string missing = HttpGet(http(), "/no/such/page");
  EXPECT_EQ(StatusOf(missing), 404);
  EXPECT_NE(BodyOf(missing).find("no such page"), std::string::npos);
  std::string apiMissing = HttpGet(http(), "/api/runs/424242");
  EXPECT_EQ(StatusOf(apiMissing), 404);
  EXPECT_NE(apiMissing.find("application/json"), std::string::npos);
}

// 10. A step name with an unclosed right-to-left override is shown as an
// isolate of its own, closed, so the page's text after it reads as written;
// long words wrap (the style sheet breaks them anywhere).
TEST_F(DashboardPort, DeviceTextsWithBidiControlsAreIsolatedAndLongWordsWrap) {
  Start();
  RawClient station(server_->port());
  station.Send(std::string(kStationLogin) + "\r\n");
  ASSERT_EQ(station.Line(), "200\r\n");
  const std::string rlo = "\u202E", fsi = "\u2068", pdf = "\u202C", pdi = "\u2069";
  station.Send("test 0x000000001c03c8a0 {Open Tavrick : Error : " + rlo + "Open Tavrick : Error}\r\n");
  ASSERT_EQ(station.Line(), "200\r\n");
  std::string page = BodyOf(HttpGet(http(), "/"));
  size_t at = page.find(rlo);
  ASSERT_NE(at, std::string::npos) << page;
  EXPECT_EQ(page.rfind(fsi, at), at - fsi.size()) << page.substr(at - 40, 120);
  EXPECT_EQ(page.find(pdf + pdi, at), at + rlo.size() + std::string("Open Tavrick : Error").size());
  // A lone closing control cannot end the isolate early.
  station.Send("test 0x000000001c03c8a1 {Open Tavrick : Error : x" + pdi + rlo + "y}\r\n");
  ASSERT_EQ(station.Line(), "200\r\n");
  page = BodyOf(HttpGet(http(), "/"));
  EXPECT_NE(page.find(fsi + "x\xEF\xBF\xBD" + rlo + "y" + pdf + pdi), std::string::npos);
  std::string style = BodyOf(HttpGet(http(), "/static/dashboard.css"));
  EXPECT_NE(style.find("overflow-wrap: anywhere"), std::string::npos);
  EXPECT_NE(style.find("unicode-bidi: isolate"), std::string::npos);
}

// HTTPS with a certificate and key made here: pages over TLS, the
// certificate checked by the client; plain HTTP on that port gets nothing.
TEST_F(DashboardPort, PagesAreServedOverHttpsWithTheGivenCertificate) {
  std::string cert = dir_.Path("cert.pem"), key = dir_.Path("key.pem");
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                     "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                     key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(system(make.c_str()), 0);
  Start({"--http-cert", cert, "--http-key", key});
  httplib::SSLClient client("127.0.0.1", http());
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  httplib::Result page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  httplib::Result api = client.Get("/api/runs?limit=1");
  ASSERT_TRUE(api);
  EXPECT_NE(api->body.find("470020003"), std::string::npos) << api->body;
  EXPECT_EQ(StatusOf(HttpGet(http(), "/")), 0);
  EXPECT_NE(ReadFileText(dir_.Path("server.out")).find("dashboard on https://"), std::string::npos);
}

}  // namespace
