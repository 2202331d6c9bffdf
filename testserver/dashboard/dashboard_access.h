// Who may see the dashboard: users of a file of Argon2id password hashes
// (written by "tktest-server user add"), signed in with a session cookie.
// Without a users file every request is let through, as on a loopback
// address before sign-in existed; with one, every page, API call and live
// feed needs a session, wherever the dashboard listens.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "testserver/connections/login_throttle.h"
#include "testserver/dashboard/http_routes.h"

constexpr char kSessionCookie[] = "tktest_session";
constexpr int64_t kSessionSeconds = 12 * 3600;

// The users file: one "NAME:HASH" line per user, HASH as libsodium's
// crypto_pwhash_str writes it ($argon2id$...).
class DashboardUsers {
 public:
  // False with *error when the file cannot be read or holds a bad line.
  bool Load(const std::string& path, std::string* error);
  bool empty() const { return hashes_.empty(); }
  // True when the name is a user's and the password is theirs (always
  // hashes something, so that an unknown name costs as long as a known one).
  bool Verify(const std::string& name, const std::string& password) const;
  // Adds or replaces a user in the file (created 0600); false with *error.
  static bool Add(const std::string& path, const std::string& name, const std::string& password, std::string* error);
  static bool GoodName(const std::string& name);

 private:
  std::map<std::string, std::string> hashes_;
};

class DashboardAccess {
 public:
  // No users: everything is open.
  void SetUsers(DashboardUsers users) { users_ = std::move(users); }
  bool required() const { return !users_.empty(); }
  // The throttle's clock in ms (tests stop it); a steady clock by default.
  void SetClock(std::function<int64_t()> clockMs) { clockMs_ = std::move(clockMs); }
  // The sign-in page (GET /signin), its form (POST /signin) and sign-out.
  void AddRoutes(HttpRoutes& routes);
  // The handler behind a session check: without a session a page leads to
  // the sign-in page, an API call or live feed gets 401.
  HttpHandler Guard(HttpHandler handler);
  HttpStreamHandler GuardStream(HttpStreamHandler handler);

 private:
  bool SignedIn(const HttpRequest& request);
  HttpReply Refusal(const HttpRequest& request);
  HttpReply SignIn(const HttpRequest& request);
  DashboardUsers users_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, int64_t>> sessions_;  // token -> user, expiry (s)
  LoginThrottle throttle_;
  std::function<int64_t()> clockMs_;
};
