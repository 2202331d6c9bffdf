// Sign-in, sessions and the users file.
#include "testserver/dashboard/dashboard_access.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "testserver/dashboard/html.h"

namespace {

// The throttle uses the steady clock, so wall-clock changes do not move its deadlines. Session
// expiry uses time() seconds.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The peer's IPv4 address as a number for the throttle (other forms hashed).
uint32_t AddressKey(const std::string& peer) {
  in_addr address{};
  if (inet_pton(AF_INET, peer.c_str(), &address) == 1) return ntohl(address.s_addr);
  return static_cast<uint32_t>(std::hash<std::string>()(peer));
}

// Only a path of this server: "/..." but not "//host".
std::string LocalTarget(const std::string& next) {
  // A backslash as the second character is refused like a slash. Control characters (CR and LF
  // among them) also reduce the target to "/" before it can reach a Location header.
  if (next.empty() || next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) return "/";
  for (char c : next)
    if (static_cast<unsigned char>(c) < 0x20) return "/";
  return next;
}

// The fields of an application/x-www-form-urlencoded body ("+" is a space).
HttpParams FormFields(const std::string& body) {
  HttpParams fields;
  auto decode = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  size_t start = 0;
  // Using <= lets the loop handle a field after a trailing '&'. Empty pairs are skipped, and a key
  // without '=' gets an empty value.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t equals = pair.find('=');
    if (!pair.empty())
      fields.emplace(decode(pair.substr(0, equals)), equals == std::string::npos ? "" : decode(pair.substr(equals + 1)));
    start = end + 1;
  }
  return fields;
}

std::string Param(const HttpParams& params, const std::string& name) {
  auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

HttpReply SignInPage(int status, const std::string& next, const std::string& message) {
  HttpReply reply;
  reply.status = status;
  // The message and `next` are HTML-escaped. `next` returns in a hidden field, so the POST can
  // redirect to it after sign-in.
  std::string body =
      "<h1>Sign in</h1>" + (message.empty() ? "" : "<p class=\"error\" id=\"signin-error\">" + Html(message) + "</p>") +
      "<form method=\"post\" action=\"/signin\" class=\"signin\"><input type=\"hidden\" name=\"next\" value=\"" +
      Html(next) + "\"><label>Name <input name=\"name\" autocomplete=\"username\" required></label> "
      "<label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label> "
      "<button type=\"submit\">Sign in</button></form>";
  reply.body = RenderFrame({"Sign in", "", body});
  return reply;
}

bool SodiumReady() {
  // sodium_init runs once, through the static's initialisation, and its result is kept for every
  // later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool DashboardUsers::GoodName(const std::string& name) {
  // Because ':' is not allowed, a name cannot split a NAME:HASH line of the users file.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool DashboardUsers::Load(const std::string& path, std::string* error) {
  hashes_.clear();
  std::ifstream in(path);
  if (!in) return *error = "cannot read the users file " + path, false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Files with CRLF line endings load like LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    // A hash must start with "$argon2id$" and be shorter than crypto_pwhash_STRBYTES, so it fits
    // libsodium's string buffer with its terminator.
    if (colon == std::string::npos || !GoodName(line.substr(0, colon)) ||
        line.compare(colon + 1, 10, "$argon2id$") != 0 || line.size() - colon - 1 >= crypto_pwhash_STRBYTES)
      return *error = path + ":" + std::to_string(number) + ": expected NAME:$argon2id$... (tktest-server user add)", false;
    // If a name appears twice, its later line replaces the earlier one.
    hashes_[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return true;
}

bool DashboardUsers::Verify(const std::string& name, const std::string& password) const {
  if (!SodiumReady()) return false;
  // An unknown name is checked against a hash of its own, at the same cost.
  static const std::string kDecoy = [] {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, "decoy", 5, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      return std::string();
    return std::string(hash);
  }();
  auto found = hashes_.find(name);
  const std::string& hash = found == hashes_.end() ? kDecoy : found->second;
  bool good = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  // Even a password that matches the decoy is refused when the name is unknown.
  return good && found != hashes_.end();
}

bool DashboardUsers::Add(const std::string& path, const std::string& name, const std::string& password,
                         std::string* error) {
  if (!GoodName(name)) return *error = "a user name is 1 to 64 letters, digits, '.', '_' or '-'", false;
  if (password.size() < 8) return *error = "a password has at least 8 characters", false;
  if (!SodiumReady()) return *error = "libsodium did not start", false;
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return *error = "out of memory hashing the password", false;
  std::vector<std::string> lines;
  {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line))
      if (line.compare(0, name.size() + 1, name + ":") != 0) lines.push_back(line);
  }
  lines.push_back(name + ":" + hash);
  // Written beside the file and renamed over it: a failed write loses nothing.
  std::string temporary = path + ".new";
  // The umask of 077 applies only while the file is created, so the new users file is readable and
  // writable by its owner alone. The old mask is restored straight after.
  mode_t old = umask(077);
  FILE* out = fopen(temporary.c_str(), "w");
  umask(old);
  if (out == nullptr) return *error = "cannot write " + temporary, false;
  bool ok = true;
  // `ok && ...` stops writing at the first failed line. The flush and close results are still
  // checked.
  for (const std::string& line : lines) ok = ok && fprintf(out, "%s\n", line.c_str()) > 0;
  ok = fflush(out) == 0 && ok;
  ok = fclose(out) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    remove(temporary.c_str());
    return *error = "cannot write " + path, false;
  }
  return true;
}

bool DashboardAccess::SignedIn(const HttpRequest& request) {
  auto cookie = request.cookies.find(kSessionCookie);
  if (cookie == request.cookies.end()) return false;
  // Sessions expire by wall-clock seconds (time()), not by the steady clock the throttle uses.
  int64_t now = time(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(cookie->second);
  if (found == sessions_.end()) return false;
  // An expiry equal to now already counts as expired, and such a session is erased when it is
  // seen.
  if (found->second.second <= now) {
    sessions_.erase(found);
    return false;
  }
  return true;
}

HttpReply DashboardAccess::Refusal(const HttpRequest& request) {
  // API callers get a 401 JSON body. Pages get a 303 to the sign-in form, with the requested path
  // (reduced by LocalTarget) as `next`.
  if (request.path.rfind("/api/", 0) == 0) {
    HttpReply reply;
    reply.status = 401;
    reply.type = "application/json; charset=utf-8";
    reply.body = "{\"error\":\"sign in first (/signin)\"}";
    return reply;
  }
  HttpReply reply;
  reply.status = 303;
  reply.type.clear();
  std::string target = request.path;
  reply.headers.emplace_back("Location", "/signin?next=" + UrlPart(LocalTarget(target)));
  return reply;
}

HttpHandler DashboardAccess::Guard(HttpHandler handler) {
  return [this, handler](const HttpRequest& request) {
    // When required() is false, every request reaches the handler without a session check.
    if (!required() || SignedIn(request)) return handler(request);
    return Refusal(request);
  };
}

HttpStreamHandler DashboardAccess::GuardStream(HttpStreamHandler handler) {
  return [this, handler](const HttpRequest& request, HttpReply* refusal) -> std::unique_ptr<HttpEventStream> {
    // On refusal the stream handler is not called: the reply goes to *refusal and no stream is
    // returned.
    if (!required() || SignedIn(request)) return handler(request, refusal);
    *refusal = Refusal(request);
    return nullptr;
  };
}

HttpReply DashboardAccess::SignIn(const HttpRequest& request) {
  HttpParams form = FormFields(request.body);
  // `next` passes through LocalTarget, so every redirect below stays on this server.
  std::string next = LocalTarget(Param(form, "next"));
  if (!required()) {
    HttpReply reply;
    reply.status = 303;
    reply.type.clear();
    reply.headers.emplace_back("Location", next);
    return reply;
  }
  // Every attempt books one answer of the station logins' throttle before
  // its password is looked at: beyond the burst, an address's attempts are
  // answered 429 (without a look at the password) until the answers booked
  // are due, so guesses go no faster than about 10 a second however many run
  // at once, and a flood keeps its address waiting.
  uint32_t address = AddressKey(request.peer);
  // A clock injected through clockMs_ replaces the steady clock when it is set.
  int64_t now = clockMs_ ? clockMs_() : NowMs(), answerAt = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answerAt = throttle_.ReserveRefusal(address, now);
  }
  if (answerAt > now) {
    HttpReply reply = SignInPage(429, next, "Too many sign-ins from this address: try again shortly.");
    // Retry-After is rounded up to whole seconds: 1500 ms gives 2, and 1 ms gives 1.
    reply.headers.emplace_back("Retry-After", std::to_string((answerAt - now + 999) / 1000));
    return reply;
  }
  std::string name = Param(form, "name"), password = Param(form, "password");
  // Passwords over 1024 bytes are refused before hashing. An unknown name and a wrong password get
  // the same message.
  if (password.size() > 1024 || !users_.Verify(name, password)) return SignInPage(401, next, "Wrong name or password.");
  unsigned char random[32];
  // 32 random bytes become a 64-character hex token.
  randombytes_buf(random, sizeof random);
  char token[sizeof random * 2 + 1];
  sodium_bin2hex(token, sizeof token, random, sizeof random);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t seconds = time(nullptr);
    // Expired sessions are purged on each successful sign-in, so abandoned sessions do not pile
    // up. Only SignedIn or sign-out would otherwise remove them.
    for (auto it = sessions_.begin(); it != sessions_.end();)
      it = it->second.second <= seconds ? sessions_.erase(it) : std::next(it);
    sessions_[token] = {name, seconds + kSessionSeconds};
  }
  HttpReply reply;
  reply.status = 303;
  reply.type.clear();
  reply.headers.emplace_back("Location", next);
  // The cookie's Max-Age equals the server-side lifetime, so the browser and the server drop the
  // session together.
  reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=" +
                                               std::to_string(kSessionSeconds) + "; HttpOnly; Secure; SameSite=Strict");
  return reply;
}

void DashboardAccess::AddRoutes(HttpRoutes& routes) {
  routes.Get("/signin", [](const HttpRequest& request) {
    // The GET form reduces its `next` query parameter through LocalTarget too.
    return SignInPage(200, LocalTarget(Param(request.params, "next")), "");
  });
  routes.Add("POST", "/signin", [this](const HttpRequest& request) { return SignIn(request); });
  // Sign-out removes the session on the server and expires the cookie with Max-Age=0. Without a
  // cookie it still redirects to /signin.
  routes.Add("POST", "/signout", [this](const HttpRequest& request) {
    auto cookie = request.cookies.find(kSessionCookie);
    if (cookie != request.cookies.end()) {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.erase(cookie->second);
    }
    HttpReply reply;
    reply.status = 303;
    reply.type.clear();
    reply.headers.emplace_back("Location", "/signin");
    reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                                 "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    return reply;
  });
}
