// Test server link: connect and log in, request lines, reply parser.
#include "server/test_server_link.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/socket_compat.h"
#include "platform/sockets.h"
#include "record/run_observer.h"

namespace {

// Server address from TKTEST_SERVER ("HOST:PORT", dotted IPv4), default
// 127.0.0.1:5001. Returns false for a text that is not such an address.
bool ServerAddress(sockaddr_in* address) {
  const char* text = getenv("TKTEST_SERVER");
  if (text == nullptr || text[0] == 0) text = "127.0.0.1:5001";
  char host[64];
  const char* colon = strrchr(text, ':');
  long port = 5001;
  if (colon != nullptr) {
    size_t hostLength = static_cast<size_t>(colon - text);
    if (hostLength >= sizeof(host)) return false;
    memcpy(host, text, hostLength);
    host[hostLength] = 0;
    char* end = nullptr;
    port = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != 0 || port <= 0 || port > 65535) return false;
  } else {
    CopyText(host, sizeof(host), text);
  }
  memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host, &address->sin_addr) == 1;
}

int ReplyTimeoutMs() {
  const char* text = getenv("TKTEST_SERVER_TIMEOUT_MS");
  if (text != nullptr) {
    long value = strtol(text, nullptr, 10);
    if (value > 0 && value < 3600000) return static_cast<int>(value);
  }
  return kDefaultReplyTimeoutMs;
}

// connect(), resumed when a signal interrupts it: the connection goes on in
// the background and is waited for (within the reply time-out).
bool ConnectTo(int fd, const sockaddr_in& address, int timeoutMs) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  if (!SocketInterrupted(SocketError())) return false;
  int ready;
  do {
    ready = WaitSocket(fd, true, timeoutMs);
  } while (ready < 0 && SocketInterrupted(SocketError()));
  return ready > 0 && PendingSocketError(fd) == 0;
}

int MapStatus(uint64_t slot0) {
  int32_t status = static_cast<int32_t>(slot0 & 0xFFFFFFFFu);
  if (status == 200) return 0;
  if (status == 0) return kLinkNoStatus;
  return status;
}

// Appends the identifier as 16 lowercase hex digits, most significant byte first.
bool AppendId(char* buffer, size_t capacity, uint64_t id) {
  char digits[3];
  for (int shift = 56; shift >= 0; shift -= 8) {
    FormatText(digits, sizeof(digits), "%02x", static_cast<unsigned>((id >> shift) & 0xFF));
    if (AppendText(buffer, capacity, digits) != strlen(buffer)) return false;
  }
  return true;
}

// Bounded append that reports whether the whole piece fitted.
bool Put(char* buffer, size_t capacity, const char* piece) {
  size_t before = strlen(buffer);
  size_t pieceLength = strlen(piece);
  if (before + pieceLength + 1 > capacity) return false;
  AppendText(buffer, capacity, piece);
  return true;
}

}  // namespace

int ParseHexToken(const char* text, uint64_t* value) {
  int position = 0;
  while (text[position] == ' ' || text[position] == '\t') ++position;
  if (text[position] != 0 && (text[position + 1] == 'x' || text[position + 1] == 'X')) position += 2;
  uint64_t result = 0;
  for (char c = text[position]; c != 0 && c != ' ' && c != '\r' && c != '\n'; c = text[++position]) {
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<uint64_t>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint64_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint64_t>(c - 'a' + 10);
    result = result * 16 + digit;
  }
  *value = result;
  return position;
}

void ParseReplyLine(const char* data, size_t length, ServerReply reply) {
  memset(reply, 0, sizeof(ServerReply));
  size_t position = 0;
  int token = 0;
  while (position < length && token < 10) {
    char c = data[position];
    if (c == '\r' || c == '\n') break;
    if (token == 0) {
      // The leading decimal number; one beyond 32 bits is held at the nearest
      // bound, so that it can never wrap round to 200 and pass as success.
      long status = strtol(data + position, nullptr, 10);
      if (status > INT32_MAX) status = INT32_MAX;
      if (status < INT32_MIN) status = INT32_MIN;
      reply[0] = static_cast<uint32_t>(static_cast<int32_t>(status));
      position += 3;
    } else {
      uint64_t value = 0;
      position += static_cast<size_t>(ParseHexToken(data + position, &value));
      reply[token] = value;
    }
    ++token;
  }
}

TestServerLink::~TestServerLink() { DropSocket(); }

void TestServerLink::DropSocket() {
  if (socket_ >= 0) CloseSocket(socket_);
  socket_ = -1;
}

int TestServerLink::Connect(ServerLogin login) {
  int major = 0, minor = 0;
  if (SocketStartup(&major, &minor) != 0) return kLinkStartupFailed;
  if (major != 2 || minor != 2) return kLinkBadVersion;
  DropSocket();  // a second Connect must not leak the first socket
  socket_ = OpenTcpSocket(false);
  if (socket_ < 0) {
    int code = SocketError();
    socket_ = -1;
    return code;
  }
  // No request waits for ever on a silent server.
  int timeoutMs = ReplyTimeoutMs();
  SetSocketTimeouts(socket_, timeoutMs);
  SetNoDelay(socket_);
  sockaddr_in address;
  // The unconnected socket stays in the link; the next receive fails on it.
  if (!ServerAddress(&address)) return kLinkNoSocket;
  if (!ConnectTo(socket_, address, timeoutMs)) return kLinkNoSocket;

  char line[500] = {};
  char piece[64];
  AppendText(line, sizeof(line), "ID ");
  AppendText(line, sizeof(line), login.programName != nullptr ? login.programName : "");
  AppendText(line, sizeof(line), " ");
  FormatText(piece, sizeof(piece), "%.02f", login.programVersion);
  AppendText(line, sizeof(line), piece);
  AppendText(line, sizeof(line), " TKTJ:");
  FormatText(piece, sizeof(piece), "%08X", static_cast<unsigned>(login.stationId));
  AppendText(line, sizeof(line), piece);
  AppendText(line, sizeof(line), " PW:");
  FormatText(piece, sizeof(piece), "%08X\r\n", static_cast<unsigned>(login.password));
  AppendText(line, sizeof(line), piece);
  ServerReply reply;
  int code = Exchange(line, strlen(line), reply);
  if (code != 0) {
    DropSocket();
    return code;
  }
  code = MapStatus(reply[0]);
  // A refused login leaves nothing to talk to; the server serves no more on it.
  if (code != 0) DropSocket();
  return code;
}

int TestServerLink::Exchange(const char* line, size_t length, ServerReply reply) {
  // The whole line goes out, also when a signal or a full buffer splits the
  // send; a send that fails leaves the reply to tell (time-out or close).
  size_t sent = 0;
  while (socket_ >= 0 && sent < length) {
    ssize_t n = SocketSend(socket_, line + sent, length - sent);
    if (n < 0 && SocketInterrupted(SocketError())) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  lastSentWhole_ = length > 0 && sent == length;
  return ReadReply(reply);
}

int TestServerLink::ReadReply(ServerReply reply) {
  if (socket_ < 0) return kLinkNoSocket;
  memset(reply, 0, sizeof(ServerReply));
  // Read up to the line end (a reply may arrive in several segments), within
  // 499 bytes.
  char data[500];
  size_t length = 0;
  for (;;) {
    ssize_t got = SocketReceive(socket_, data + length, 499 - length);
    int error = got < 0 ? SocketError() : 0;
    if (got < 0 && SocketInterrupted(error)) continue;  // a signal, not the server
    if (got <= 0) {
      int code = error;
      if (got < 0 && SocketTimedOut(code)) code = kLinkTimeout;
      // Closed before the line end: what came is not a whole reply (a value
      // may be cut short), so it is not taken; the reply stays empty and the
      // caller sees "no status", as for any close.
      DropSocket();
      return code;
    }
    length += static_cast<size_t>(got);
    if (memchr(data, '\r', length) != nullptr || memchr(data, '\n', length) != nullptr) break;
    if (length >= 499) {
      // Not a reply of this protocol; the rest of it would be taken for the
      // next reply, so the link gives the connection up.
      DropSocket();
      return kLinkReplyTooLong;
    }
  }
  data[length] = 0;
  ParseReplyLine(data, length, reply);
  return 0;
}

// One "serial" or "mac" exchange; its line and outcome go to the run's
// record.
int TestServerLink::RequestValue(const char* line, size_t length, ServerRequest kind, uint64_t* value) {
  ServerReply reply = {};
  lastSentWhole_ = false;
  int code = Exchange(line, length, reply);
  if (code == 0) code = MapStatus(reply[0]);
  if (code == 0) *value = reply[1];
  ObserveServerRequest(kind, line, length, lastSentWhole_, code, reply[1]);
  return code;
}

int TestServerLink::RequestSerialNumber(uint64_t* serialNumber) {
  static const char kLine[] = "serial\r\n";
  return RequestValue(kLine, sizeof(kLine) - 1, ServerRequest::kSerial, serialNumber);
}

int TestServerLink::RequestMac(uint64_t* mac) {
  static const char kLine[] = "mac\r\n";
  return RequestValue(kLine, sizeof(kLine) - 1, ServerRequest::kMac, mac);
}

// A line whose texts do not fit its buffer is refused with kLinkLineTooLong
// before anything is sent: a cut result line must never reach the server
// looking complete.
int TestServerLink::SendResults(const char* prefix, const char* const* texts, int count,
                                uint64_t deviceId, char* buffer, size_t capacity, bool printLength) {
  memset(buffer, 0, capacity);
  bool fits = Put(buffer, capacity, prefix) && AppendId(buffer, capacity, deviceId) &&
              Put(buffer, capacity, " {");
  for (int i = 0; fits && i < count; ++i) {
    if (i > 0) fits = Put(buffer, capacity, ";");
    if (fits) fits = Put(buffer, capacity, texts[i] != nullptr ? texts[i] : "");
  }
  if (fits) fits = Put(buffer, capacity, "}\r\n");
  const ServerRequest kind = printLength ? ServerRequest::kTest : ServerRequest::kQuickTest;
  if (!fits) {
    ObserveServerRequest(kind, nullptr, 0, false, kLinkLineTooLong, 0);
    return kLinkLineTooLong;
  }
  size_t length = strlen(buffer);
  if (printLength) ConsolePrint("TX length: %i\r\n", static_cast<int>(length));
  ServerReply reply;
  lastSentWhole_ = false;
  int code = Exchange(buffer, length, reply);
  if (code == 0) code = MapStatus(reply[0]);
  ObserveServerRequest(kind, buffer, length, lastSentWhole_, code, 0);
  return code;
}

int TestServerLink::SendTestResults(const char* const* texts, int count, uint64_t deviceId) {
  static char buffer[16000];  // one thread; kept off the stack
  return SendResults("test 0x", texts, count, deviceId, buffer, sizeof(buffer), true);
}

int TestServerLink::SendQuickTestResults(const char* const* texts, int count, uint64_t deviceId) {
  char buffer[4096];
  return SendResults("qtest 0x", texts, count, deviceId, buffer, sizeof(buffer), false);
}

int TestServerLink::SendCalPoints(CalPoint* points, uint64_t deviceId) {
  char buffer[4096];
  memset(buffer, 0, sizeof(buffer));
  bool fits = Put(buffer, sizeof(buffer), "cal 0x") && AppendId(buffer, sizeof(buffer), deviceId) &&
              Put(buffer, sizeof(buffer), " {");
  // Every name is cut at its first CR or LF (in the caller's text) even when
  // the line then does not fit, so the caller sees the same names either way.
  for (int i = 0; i < kCalPointCount; ++i) {
    char* name = points[i].name;
    if (name == nullptr) continue;
    name[strcspn(name, "\r\n")] = 0;
  }
  ObservedCalPoint spans[kCalPointCount];
  for (int i = 0; fits && i < kCalPointCount; ++i) {
    const char* name = points[i].name != nullptr ? points[i].name : "";
    spans[i].start = strlen(buffer);
    fits = Put(buffer, sizeof(buffer), name);
    if (fits && strchr(name, ':') == nullptr) {
      char value[400];  // room for any double in %.09f
      FormatText(value, sizeof(value), ":%.09f", points[i].value);
      fits = Put(buffer, sizeof(buffer), value);
    }
    spans[i].length = strlen(buffer) - spans[i].start;
    if (fits && i < kCalPointCount - 1) fits = Put(buffer, sizeof(buffer), ";");
  }
  if (fits) fits = Put(buffer, sizeof(buffer), "}\r\n");
  if (!fits) {
    ObserveServerRequest(ServerRequest::kCal, nullptr, 0, false, kLinkLineTooLong, 0);
    return kLinkLineTooLong;
  }
  ServerReply reply;
  lastSentWhole_ = false;
  const size_t length = strlen(buffer);
  int code = Exchange(buffer, length, reply);
  if (code == 0) code = MapStatus(reply[0]);
  ObserveServerRequest(ServerRequest::kCal, buffer, length, lastSentWhole_, code, 0);
  ObserveCalPoints(spans, kCalPointCount);
  return code;
}
