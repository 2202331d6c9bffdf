// The dashboard's users file and sign-in, through its routes (no server):
// hashes, refusals, the session cookie, and sign-ins from one address held
// back when they come faster than the station logins' throttle allows.
#include "testserver/dashboard/dashboard_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "tests/support/child_process.h"

namespace {

HttpReply Call(const HttpRoutes& routes, const std::string& method, const std::string& path, const std::string& body,
               const std::string& cookie = "") {
  HttpRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.peer = "192.0.2.7";
  if (!cookie.empty()) request.cookies[kSessionCookie] = cookie;
  bool known = false;
  std::string allowed;
  const HttpRoutes::Route* route = routes.Find(method, path, &request.captures, &known, &allowed);
  EXPECT_NE(route, nullptr) << method << " " << path;
  return route ? route->handler(request) : HttpReply{};
}

std::string Header(const HttpReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers)
    if (key == name) return value;
  return "";
}

TEST(DashboardUsersFile, AddLoadVerify) {
  TempDir dir("tktest-users");
  std::string path = dir.Path("users"), error;
  ASSERT_TRUE(DashboardUsers::Add(path, "alice", "correct horse", &error)) << error;
  ASSERT_TRUE(DashboardUsers::Add(path, "bob", "battery staple", &error)) << error;
  ASSERT_TRUE(DashboardUsers::Add(path, "alice", "a new password", &error)) << error;  // replaces
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
  DashboardUsers users;
  ASSERT_TRUE(users.Load(path, &error)) << error;
  EXPECT_TRUE(users.Verify("alice", "a new password"));
  EXPECT_FALSE(users.Verify("alice", "correct horse"));
  EXPECT_TRUE(users.Verify("bob", "battery staple"));
  EXPECT_FALSE(users.Verify("carol", "battery staple"));
  EXPECT_FALSE(users.Verify("", ""));
  for (const char* name : {"", "a b", "a:b", "<x>"}) EXPECT_FALSE(DashboardUsers::Add(path, name, "long enough", &error)) << name;
  EXPECT_FALSE(DashboardUsers::Add(path, "dave", "short", &error));
  std::ofstream(dir.Path("bad")) << "alice:plaintext\n";
  EXPECT_FALSE(users.Load(dir.Path("bad"), &error));
  EXPECT_NE(error.find("bad:1"), std::string::npos) << error;
}

TEST(DashboardSignIn, SessionCookieAndThrottledAttempts) {
  TempDir dir("tktest-signin");
  std::string path = dir.Path("users"), error;
  ASSERT_TRUE(DashboardUsers::Add(path, "alice", "correct horse", &error)) << error;
  DashboardUsers users;
  ASSERT_TRUE(users.Load(path, &error)) << error;
  DashboardAccess access;
  access.SetUsers(users);
  int64_t clockMs = 1000000;  // the throttle's clock, moved by the test
  access.SetClock([&clockMs] { return clockMs; });
  HttpRoutes routes;
  access.AddRoutes(routes);
  routes.Get("/alarms", access.Guard([](const HttpRequest&) { return HttpReply{200, "text/html", {}, "alarms"}; }));
  routes.Get("/api/(.*)", access.Guard([](const HttpRequest&) { return HttpReply{200, "application/json", {}, "{}"}; }));

  HttpReply page = Call(routes, "GET", "/alarms", "");
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(Header(page, "Location"), "/signin?next=%2Falarms");
  EXPECT_EQ(Call(routes, "GET", "/api/runs", "").status, 401);
  EXPECT_EQ(Call(routes, "GET", "/api/runs", "", "forged").status, 401);

  HttpReply wrong = Call(routes, "POST", "/signin", "name=alice&password=wrong&next=%2Falarms");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Header(wrong, "Set-Cookie"), "");
  HttpReply good = Call(routes, "POST", "/signin", "name=alice&password=correct+horse&next=%2Falarms");
  ASSERT_EQ(good.status, 303);
  EXPECT_EQ(Header(good, "Location"), "/alarms");
  std::string cookie = Header(good, "Set-Cookie");
  for (const char* attribute : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(Call(routes, "GET", "/alarms", "", token).status, 200);
  EXPECT_EQ(Call(routes, "GET", "/api/runs", "", token).status, 200);
  // Only a path of this server is a place to go after signing in.
  HttpReply away = Call(routes, "POST", "/signin", "name=alice&password=wrong&next=%2F%2Fevil.example");
  EXPECT_NE(away.body.find("value=\"/\""), std::string::npos);

  // On a stopped clock, attempts beyond the burst are answered 429 without
  // a look at the password, and so is the right password after them.
  clockMs += 60000;  // the bookings so far are long past
  int held = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    int status = Call(routes, "POST", "/signin", "name=alice&password=guess").status;
    EXPECT_TRUE(status == 401 || status == 429) << status;
    held += status == 429;
    refused += status == 401;
  }
  EXPECT_EQ(refused, static_cast<int>(kLoginBurst) + 1);
  EXPECT_EQ(held, 12 - refused);
  HttpReply waiting = Call(routes, "POST", "/signin", "name=alice&password=correct+horse");
  EXPECT_EQ(waiting.status, 429);
  EXPECT_GE(std::stoi(Header(waiting, "Retry-After")), 1);
  EXPECT_EQ(Header(waiting, "Set-Cookie"), "");

  // Once the booked answers are due, the right password opens again.
  clockMs += 10000;
  EXPECT_EQ(Call(routes, "POST", "/signin", "name=alice&password=correct+horse").status, 303);

  // Signed out: the token no longer opens anything.
  EXPECT_EQ(Call(routes, "POST", "/signout", "", token).status, 303);
  EXPECT_EQ(Call(routes, "GET", "/api/runs", "", token).status, 401);
}

TEST(DashboardSignIn, OpenWithoutUsers) {
  DashboardAccess access;
  HttpRoutes routes;
  access.AddRoutes(routes);
  routes.Get("/alarms", access.Guard([](const HttpRequest&) { return HttpReply{200, "text/html", {}, "alarms"}; }));
  EXPECT_EQ(Call(routes, "GET", "/alarms", "").status, 200);
}

}  // namespace
