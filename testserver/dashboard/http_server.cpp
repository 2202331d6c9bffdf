// HttpServer on libmicrohttpd: its event loop on a few threads, its own
// connection, per-address, memory and idle bounds, and what it lacks kept
// here: the 503 beyond the caps, the whole-request time limit, the header
// count, the Host check, 405, and the live feeds (suspended between polls).
#include "testserver/dashboard/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection, as the bounds see it.
struct ConnectionState {
  // Stays -1 when the library reports no socket; the 503 send, the shutdowns and Tick's timeout
  // all skip such a connection.
  int fd = -1;
  std::string address;
  Clock::time_point since;  // accepted, or its last request answered
  // Set in OnRequest once the body is complete and cleared in OnCompleted. A live feed keeps it
  // set for as long as it is open, so Tick never times a feed out.
  bool handling = false;    // a whole request arrived: its answer is under way
  bool dropped = false;     // refused or timed out: shut down already
};

// One request while it arrives.
struct RequestState {
  // Filled over several OnRequest calls. Once bodyTooLarge is set, the body stays empty and later
  // chunks are dropped.
  std::string body;
  bool bodyTooLarge = false;
};

// Casts to unsigned char before tolower, because passing a negative char value to tolower is
// undefined.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads the whole file as binary. An empty file still returns true, which is why Start also checks
// that the content is not empty.
bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *content = text.str();
  return in.good() || in.eof();
}

// The peer has closed or reset the connection (without reading from it).
bool PeerGone(int fd) {
  // MSG_PEEK leaves any waiting byte for the library to read, and MSG_DONTWAIT keeps the check
  // from blocking. A read of 0 is an orderly close; an error other than would-block or an
  // interrupt means the connection was reset.
  char byte;
  ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return true;
  return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Reason phrases for the plain-text refusals; any status not listed shows "Error".
const char* ReasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

// Accepts a bracketed IPv6 literal, any IPv4 literal, "localhost", or a name given to
// AllowHostNames, each with an optional port. For example, "Station-Host.:8080" is reduced to
// "station-host" and looked up in names.
bool HostAllowed(const std::string& host, const std::set<std::string>& names) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') {  // an IPv6 literal, with or without a port
    size_t close = name.find(']');
    if (close == std::string::npos) return false;
    in6_addr v6;
    return inet_pton(AF_INET6, name.substr(1, close - 1).c_str(), &v6) == 1 &&
           (close + 1 == name.size() || name[close + 1] == ':');
  }
  // rfind takes the last colon as the port separator. An unbracketed "::1" therefore leaves ":" as
  // the name, which matches nothing, so it is refused. A port that is empty, longer than 5 digits
  // or not all digits is refused; its value is not range-checked.
  size_t colon = name.rfind(':');
  if (colon != std::string::npos) {
    std::string port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    name.erase(colon);
  }
  name = Lower(name);
  // The trailing dot of a fully qualified name is dropped, so "localhost." is accepted.
  if (!name.empty() && name.back() == '.') name.pop_back();
  in_addr v4;
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  return name == "localhost" || names.count(name) > 0;
}

// Shared by the library's callbacks, which run on its pool threads, and by the ticker thread; most
// of the state below is reached only under `mutex`.
struct HttpServer::Impl {
  HttpRoutes routes;
  HttpLimits limits;
  std::set<std::string> hostNames;
  bool tls = false;
  MHD_Daemon* daemon = nullptr;
  std::string certPem, keyPem;

  std::mutex mutex;  // guards everything below
  std::map<MHD_Connection*, ConnectionState> connections;
  // Open connections per peer address text. An entry is erased when its count reaches zero, so the
  // map holds only addresses that are connected.
  std::map<std::string, int> perAddress;
  // Added by ReadFeed just before it suspends a feed; resumed and cleared by Tick at each poll, or
  // by Stop.
  std::vector<MHD_Connection*> suspended;  // live feeds between two polls
  // Counts feeds from the moment OpenStream reserves a slot until StreamEnded, whether the feed
  // was refused or its response freed.
  int streams = 0;

  // Atomic because ReadFeed reads it without taking the mutex.
  std::atomic<bool> stopping{false};
  std::thread ticker;
  std::condition_variable tick;

  // Owned by the library's response and deleted by FreeFeed. `pending` holds text not yet written,
  // and `lastSent` times the keep-alive comments.
  struct Feed {
    Impl* server;
    MHD_Connection* connection;
    int fd;
    std::unique_ptr<HttpEventStream> stream;
    std::string pending;
    Clock::time_point lastSent;
  };

  // --- the library's callbacks ---

  static void OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    static_cast<Impl*>(cls)->Notice(connection, code);
  }

  // A close undoes the counts of a known connection. A new connection is counted and checked
  // against both caps before it is stored.
  void Notice(MHD_Connection* connection, MHD_ConnectionNotificationCode code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto found = connections.find(connection);
      if (found == connections.end()) return;
      if (--perAddress[found->second.address] <= 0) perAddress.erase(found->second.address);
      connections.erase(found);
      return;
    }
    ConnectionState state;
    state.since = Clock::now();
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    state.fd = fd ? fd->connect_fd : -1;
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (peer && peer->client_addr) state.address = AddressText(peer->client_addr);
    // The new connection counts itself against its address. With maxPerAddress 4, the fifth
    // connection from one address sees 5 and is refused. `full` uses the size before this one is
    // stored, and refused connections stay in the map until their close, so they also count.
    int fromAddress = ++perAddress[state.address];
    bool full = static_cast<int>(connections.size()) >= limits.maxConnections;
    if (full || fromAddress > limits.maxPerAddress) {
      // Beyond a cap: a status, then the connection is shut; the library
      // closes it at once.
      if (!tls && state.fd >= 0) {
        std::string why = full ? "too many connections to the dashboard" : "too many connections from your address";
        // Written straight to the socket, past the library, and only without TLS, where plain
        // bytes are readable by the client. MSG_DONTWAIT keeps this callback from blocking on a
        // full buffer, and MSG_NOSIGNAL avoids SIGPIPE. The +1 in the length counts the trailing
        // newline.
        std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(why.size() + 1) + "\r\n\r\n" + why + "\n";
        (void)!send(state.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (state.fd >= 0) shutdown(state.fd, SHUT_RDWR);
      state.dropped = true;
    }
    // Stored even when refused, so that the close notification finds it and decrements perAddress.
    connections[connection] = state;
  }

  // Gives numeric text, with IPv6 unbracketed. Other address families stay "?", so all such peers
  // share one perAddress entry.
  static std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
  }

  // Frees the request's state. It restarts `since`, so the wait for a keep-alive connection's next
  // request is timed from the moment this answer finishes.
  static void OnCompleted(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*requestContext);
    *requestContext = nullptr;
    Impl* self = static_cast<Impl*>(cls);
    std::lock_guard<std::mutex> lock(self->mutex);
    auto found = self->connections.find(connection);
    if (found == self->connections.end()) return;
    found->second.handling = false;  // the next request's time starts now
    found->second.since = Clock::now();
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* uploadData, size_t* uploadSize, void** requestContext) {
    Impl* self = static_cast<Impl*>(cls);
    // The library first calls with headers only and no context: the state is created and nothing
    // is answered yet.
    if (*requestContext == nullptr) {
      *requestContext = new RequestState;
      return MHD_YES;
    }
    RequestState& request = *static_cast<RequestState*>(*requestContext);
    if (*uploadSize > 0) {
      // An oversized body is discarded and flagged, but the rest is still consumed (uploadSize set
      // to 0) so the request can finish and get its 413 in Answer. For example, with a 65536-byte
      // limit, chunks of 60000 and then 10000 leave the flag set and the body empty.
      if (request.body.size() + *uploadSize > self->limits.maxBodyBytes) {
        request.bodyTooLarge = true;
        request.body.clear();
      } else if (!request.bodyTooLarge) {
        request.body.append(uploadData, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      auto found = self->connections.find(connection);
      // A call with no upload data means the request is complete; marking it as handling exempts
      // it from Tick's timeout while the handler runs.
      if (found != self->connections.end()) found->second.handling = true;
    }
    return self->Answer(connection, url, method, request);
  }

  // Header names are lower-cased; a repeated header keeps its last value, as a repeated cookie
  // does. Query parameters go into a multimap, which keeps every value.
  static MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
    (*headers)[Lower(key)] = value ? value : "";
    return MHD_YES;
  }
  static MHD_Result CollectParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<HttpParams*>(cls)->emplace(key, value ? value : "");
    return MHD_YES;
  }
  static MHD_Result CollectCookie(void* cls, MHD_ValueKind, const char* key, const char* value) {
    (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value ? value : "";
    return MHD_YES;
  }

  MHD_Result Send(MHD_Connection* connection, const HttpReply& reply) {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    AddHeaders(response, reply);
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  void AddHeaders(MHD_Response* response, const HttpReply& reply) {
    if (!reply.type.empty()) MHD_add_response_header(response, "Content-Type", reply.type.c_str());
    for (const auto& [name, value] : commonHeaders) MHD_add_response_header(response, name.c_str(), value.c_str());
    // Added in order: Content-Type, then the common headers, then the reply's own headers.
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  }

  HttpReply Refusal(int status, const std::string& why, const std::string& path = "") {
    if (errorPage) {
      // The custom page's status is overwritten with the refusal's status, whatever the page set.
      // Without a custom page the body reads, for example, "404 Not Found: no such page".
      HttpReply page = errorPage(status, why, path);
      page.status = status;
      return page;
    }
    HttpReply reply;
    reply.status = status;
    reply.type = "text/plain; charset=utf-8";
    reply.body = std::to_string(status) + " " + ReasonOf(status) + ": " + why + "\n";
    return reply;
  }

  MHD_Result Answer(MHD_Connection* connection, const char* url, const char* method, const RequestState& state) {
    HttpRequest request;
    request.method = method;
    request.path = url;
    request.body = state.body;
    request.secure = tls;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectParam, &request.params);
    MHD_get_connection_values(connection, MHD_COOKIE_KIND, CollectCookie, &request.cookies);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (peer && peer->client_addr) request.peer = AddressText(peer->client_addr);

    // With no iterator, the call only returns the number of header fields.
    int headerCount = MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
    // The checks run in a fixed order: header count (431), body size (413), Host present (400),
    // Host allowed (421), then the route lookup (404 or 405). Only then is a handler called.
    if (headerCount > kMaxHeaders)
      return Send(connection, Refusal(431, "more than " + std::to_string(kMaxHeaders) + " header fields", request.path));
    if (state.bodyTooLarge)
      return Send(connection,
                  Refusal(413, "a request body of more than " + std::to_string(limits.maxBodyBytes) + " bytes", request.path));
    std::string host = request.Header("host");
    if (host.empty()) return Send(connection, Refusal(400, "no Host header", request.path));
    if (!HostAllowed(host, hostNames))
      return Send(connection, Refusal(421, "this server does not serve the host name " + host.substr(0, 200) +
                                               " (allow it with --http-name)", request.path));
    bool pathKnown = false;
    std::string allowed;
    const HttpRoutes::Route* route = routes.Find(request.method, request.path, &request.captures, &pathKnown, &allowed);
    if (route == nullptr) {
      if (!pathKnown) return Send(connection, Refusal(404, "no such page", request.path));
      // The method is cut to 20 characters; for a path served only by GET, the Allow header reads
      // "GET, HEAD".
      HttpReply reply = Refusal(405, request.method.substr(0, 20) + " is not served here (only " + allowed + ")", request.path);
      reply.headers.emplace_back("Allow", allowed);
      return Send(connection, reply);
    }
    if (route->stream) return OpenStream(connection, *route, request);
    HttpReply reply;
    try {
      // A std::exception thrown by the handler becomes a 500 that carries its message.
      reply = route->handler(request);
    } catch (const std::exception& failure) {
      reply = Refusal(500, std::string("internal error: ") + failure.what(), request.path);
    }
    return Send(connection, reply);
  }

  MHD_Result OpenStream(MHD_Connection* connection, const HttpRoutes::Route& route, const HttpRequest& request) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The slot is reserved under the lock before the handler runs, so simultaneous opens cannot
      // go past maxStreams.
      if (stopping || streams >= limits.maxStreams)
        return Send(connection, Refusal(503, "too many live feeds", request.path));
      ++streams;
    }
    HttpReply refusal;
    std::unique_ptr<HttpEventStream> stream;
    try {
      stream = route.stream(request, &refusal);
    } catch (const std::exception& failure) {
      refusal = Refusal(500, std::string("internal error: ") + failure.what());
    }
    if (!stream) {
      // A refused or failed open gives its reserved slot back before the ordinary answer is sent.
      StreamEnded();
      return Send(connection, refusal);
    }
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // The first text the feed sends is the "retry: 1000" field, which sets the client's reconnect
    // delay to 1 s, ahead of any polled event.
    auto* feed = new Feed{this, connection, fd ? fd->connect_fd : -1, std::move(stream), "retry: 1000\n\n",
                          Clock::now()};
    // An unknown size makes the library send the body chunked, in blocks of up to 4096 bytes. The
    // library calls FreeFeed when it frees the response.
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadFeed, feed, FreeFeed);
    if (response == nullptr) {
      // FreeFeed also releases the slot reserved above.
      FreeFeed(feed);
      return MHD_NO;
    }
    HttpReply head;
    head.type = "text/event-stream";
    // Asks a buffering reverse proxy to pass events on at once.
    head.headers.emplace_back("X-Accel-Buffering", "no");
    AddHeaders(response, head);
    MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  void StreamEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    --streams;
    // Wakes Stop, which waits for the stream count to reach zero.
    tick.notify_all();
  }

  static void FreeFeed(void* cls) {
    Feed* feed = static_cast<Feed*>(cls);
    Impl* self = feed->server;
    // The server pointer is read before the feed is deleted, because StreamEnded is called after
    // the delete.
    delete feed;
    self->StreamEnded();
  }

  static ssize_t ReadFeed(void* cls, uint64_t, char* buffer, size_t max) {
    Feed* feed = static_cast<Feed*>(cls);
    Impl* self = feed->server;
    if (self->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    auto now = Clock::now();
    if (feed->pending.empty()) {
      try {
        // Poll is called only once earlier text has been written in full, so a text longer than
        // `max` goes out over several calls.
        feed->pending = feed->stream->Poll();
      } catch (const std::exception&) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
      }
      // A comment now and then: a peer that went away without a word is
      // found when the write fails.
      if (feed->pending.empty() && now - feed->lastSent >= std::chrono::seconds(self->limits.streamKeepAliveSeconds))
        feed->pending = ": idle\n\n";
    }
    if (!feed->pending.empty()) {
      // A partial write leaves the rest in pending for the next call.
      size_t take = std::min(max, feed->pending.size());
      memcpy(buffer, feed->pending.data(), take);
      feed->pending.erase(0, take);
      feed->lastSent = now;
      return static_cast<ssize_t>(take);
    }
    // Checked only when there is nothing to send, so a feed whose peer left ends without waiting
    // for the next poll.
    if (feed->fd >= 0 && PeerGone(feed->fd)) return MHD_CONTENT_READER_END_WITH_ERROR;
    // Nothing to send: the connection waits off the loop until the next poll.
    std::lock_guard<std::mutex> lock(self->mutex);
    // The connection is recorded under the lock before it is suspended, so Tick's next resume
    // includes it. Returning 0 sends nothing now.
    self->suspended.push_back(feed->connection);
    MHD_suspend_connection(feed->connection);
    return 0;
  }

  // --- housekeeping: feeds resumed at each poll, slow requests dropped ---

  void Tick() {
    // nextPoll starts at now, so the first wake-up resumes feeds at once.
    auto nextPoll = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      // Wakes every 100 ms or on stop, so polls come at 100 ms steps: a streamPollMs of 400
      // resumes feeds roughly every 400 to 500 ms.
      tick.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping.load(); });
      auto now = Clock::now();
      if (now >= nextPoll) {
        for (MHD_Connection* connection : suspended) MHD_resume_connection(connection);
        suspended.clear();
        nextPoll = now + std::chrono::milliseconds(limits.streamPollMs);
      }
      for (auto& [connection, state] : connections) {
        // Skips connections whose answer is under way (open feeds included), connections already
        // dropped, and those without a socket.
        if (state.handling || state.dropped || state.fd < 0) continue;
        // requestSeconds bounds the whole wait for a request, counted from accept or from the last
        // answer. With 10, a client that is still sending headers after 10 s is shut down.
        if (now - state.since >= std::chrono::seconds(limits.requestSeconds)) {
          shutdown(state.fd, SHUT_RDWR);  // the library closes it on its next look
          state.dropped = true;
        }
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> commonHeaders;
  HttpErrorPage errorPage;
};

HttpServer::HttpServer(HttpRoutes routes, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->routes = std::move(routes);
  impl_->limits = limits;
}

HttpServer::~HttpServer() { Stop(); }

// Names are lower-cased to match the lowered host in HostAllowed. A trailing dot is not removed
// here.
void HttpServer::AllowHostNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    impl_->hostNames.insert(lower);
  }
}

void HttpServer::SetErrorPage(HttpErrorPage page) { impl_->errorPage = std::move(page); }

void HttpServer::SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  impl_->commonHeaders = std::move(headers);
}

// Listens on IPv4 only. TLS is on when either file is named, and then both are required. Returns
// 0, or -1 with *error set.
int HttpServer::Start(const std::string& host, int port, const HttpTls& tls, std::string* error) {
  Impl& s = *impl_;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return -1;
  }
  s.tls = !tls.certFile.empty() || !tls.keyFile.empty();
  if (s.tls) {
    if (tls.certFile.empty() || tls.keyFile.empty()) {
      *error = "HTTPS needs both a certificate and its key";
      return -1;
    }
    if (!ReadFile(tls.certFile, &s.certPem) || s.certPem.empty()) {
      *error = "cannot read the certificate " + tls.certFile;
      return -1;
    }
    if (!ReadFile(tls.keyFile, &s.keyPem) || s.keyPem.empty()) {
      *error = "cannot read the key " + tls.keyFile;
      return -1;
    }
  }
  // The library's own caps sit a little above ours, so that a connection
  // beyond ours is still accepted and told why before it is closed.
  const unsigned slack = 16;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (s.tls) flags |= MHD_USE_TLS;
  // Each library cap is ours plus the slack. For example, maxConnections 100 gives a library cap
  // of 116, so connections 101 to 116 still reach Notice and get the 503.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, &address},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(std::max(1, s.limits.threads)), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(s.limits.maxConnections + slack), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(s.limits.maxPerAddress + slack), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(s.limits.headerBytes), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(s.limits.requestSeconds), nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 128, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), &s},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), &s},
  };
  if (s.tls) {
    // The library gets pointers into certPem and keyPem, which live in Impl for as long as the
    // daemon does.
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.certPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.keyPem.c_str())});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnRequest, &s, MHD_OPTION_ARRAY, options.data(),
                              MHD_OPTION_END);
  if (s.daemon == nullptr) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + (s.tls ? " (HTTPS: is the key that of the certificate?)" : " (HTTP)");
    return -1;
  }
  const MHD_DaemonInfo* bound = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 the system picks a free port; the bound port is read back here.
  port_ = bound ? bound->port : port;
  try {
    s.ticker = std::thread([&s] { s.Tick(); });
  } catch (const std::system_error&) {
    // If the ticker thread cannot start, the daemon is stopped, leaving the server not started.
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    *error = "cannot start the dashboard's thread";
    return -1;
  }
  return 0;
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  // A second call, or a call on a server that never started, returns at once.
  if (s.daemon == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.tick.notify_all();
  }
  if (s.ticker.joinable()) s.ticker.join();
  // Suspended feeds are resumed to end; the library must not stop with any.
  std::unique_lock<std::mutex> lock(s.mutex);
  // Each round resumes the suspended feeds, whose ReadFeed then sees `stopping` and ends. Each
  // round waits up to 20 ms, so all 50 rounds wait about 1 s for the stream count to reach zero.
  for (int round = 0; round < 50 && s.streams > 0; ++round) {
    for (MHD_Connection* connection : s.suspended) MHD_resume_connection(connection);
    s.suspended.clear();
    s.tick.wait_for(lock, std::chrono::milliseconds(20));
  }
  for (MHD_Connection* connection : s.suspended) MHD_resume_connection(connection);
  s.suspended.clear();
  // Released before MHD_stop_daemon, because the library's callbacks (Notice, OnCompleted, and
  // FreeFeed through StreamEnded) take this mutex while it shuts down.
  lock.unlock();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
}
