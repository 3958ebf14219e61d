// Drives whole server sessions in memory: each input is split at "\xff\xff"
// into the byte streams of up to four connections from one client address,
// each served over a socketpair (Server::Adopt) by one server with small
// bounds, so header handling, the read budget, the per-address cap, the
// connection ceiling, the half-close probe and the drain all run. The first
// connection does not read its answers until every connection has sent
// everything (so its page holds its address's place while the others ask);
// the others read as they go. Checks that every connection ends within a
// generous bound and that the read buffers give all their bytes back.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http.h"

namespace {

using namespace quorle::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 4;
constexpr std::string_view kSeparator = "\xff\xff";
// Far beyond what any session takes with the bounds below (the drain's
// second included): reaching it means a connection the server never ends.
constexpr auto kHangBound = std::chrono::seconds(20);
constexpr size_t kMaxPage = 2 << 20;
constexpr auto kTurnWait = std::chrono::milliseconds(20);
// The interim answer to a half-close: not yet the answer itself.
constexpr size_t kInterimBytes = sizeof("HTTP/1.1 100 Continue\r\n\r\n") - 1;

// The page of /metrics?n=<bytes>[&send]: large pages outgrow the socket's
// buffer, so an unread one stays in its address's count.
void Page(ResponseWriter& w, const Request& r) {
  size_t n = 16;
  if (auto at = r.RawQuery.find("n="); at != std::string::npos) {
    n = std::strtoul(r.RawQuery.c_str() + at + 2, nullptr, 10);
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write(std::string(std::min(n, kMaxPage), 'm'));
  if (r.RawQuery.find("send") != std::string::npos) (void)w.Send();
}

struct Harness {
  Harness()
      : server("127.0.0.1:0",
               [](ResponseWriter& w, const Request& r) {
                 if (r.Path.starts_with("/metrics")) return Page(w, r);
                 w.Write(r.Path);
               },
               Options()) {
    if (quorle::errors::Error err = server.Listen()) {
      std::fprintf(stderr, "listen: %s\n", err.message().c_str());
      std::abort();
    }
    serving = std::thread([this] { server.Serve(); });
  }
  // Says at exit which bounds turned clients away, so a run shows what it
  // reached.
  ~Harness() {
    server.Shutdown();
    serving.join();
    for (const auto& [what, n] : limits) std::fprintf(stderr, "session fuzz: %s: %zu\n", what.c_str(), n);
  }
  ServerOptions Options() {
    ServerOptions o;
    o.OnLimit = [this](std::string_view, std::string_view what) {
      std::lock_guard lk(mu);
      ++limits[std::string(what)];
    };
    o.MayBlock = [](const Request& r) { return r.Path.starts_with("/metrics"); };
    o.RequestTimeout = std::chrono::milliseconds(300);
    o.WriteTimeout = std::chrono::milliseconds(300);
    o.MaxHeaderFields = 20;
    o.MaxBlockingPerAddress = 1;
    o.MaxHeldBytes = 16 << 10;
    o.HalfCloseWait = std::chrono::milliseconds(5);
    o.HalfCloseProbe = std::chrono::milliseconds(5);
    o.MaxConnectionsPerAddress = 3;
    o.StopTimeout = std::chrono::milliseconds(100);
    return o;
  }
  std::mutex mu;
  std::map<std::string, size_t> limits;  // OnLimit's counts
  Server server;
  std::thread serving;
};

Harness& TheHarness() {
  static Harness h;
  return h;
}

struct Conn {
  int fd = -1;
  std::string_view out;  // still to send
  bool shut = false;     // our sending side is ended
  bool ended = false;    // the server ended the connection
  bool heard = false;    // an answer has begun to arrive, or the end
  Clock::time_point shutAt;
};

// Whether conns[i] may send: the one before it has sent everything and
// heard back, or waits for longer than kTurnWait (a header it has not
// finished, or a body the server waits for, holds buffer bytes meanwhile).
bool Turn(const std::vector<Conn>& conns, size_t i) {
  if (i == 0) return true;
  const Conn& prev = conns[i - 1];
  return prev.shut && (prev.heard || Clock::now() - prev.shutAt > kTurnWait);
}

[[noreturn]] void Hang(const char* what) {
  std::fprintf(stderr, "session fuzz: %s\n", what);
  std::abort();
}

// One round of poll over the connections: sends what is left, ends the
// sending side once all is sent, and reads (and drops) answers of those
// allowed to read. A connection sends only once the one before it has sent
// everything and heard back, so that the first one's answer is on its way
// (and holds its address's place) when the others ask.
void Pump(std::vector<Conn>& conns, bool firstReads) {
  std::vector<pollfd> fds;
  for (size_t i = 0; i < conns.size(); ++i) {
    const Conn& c = conns[i];
    const bool turn = Turn(conns, i);
    short events = 0;
    if (!c.out.empty() && turn) events |= POLLOUT;
    if (!c.ended && (i > 0 || firstReads || !c.heard)) events |= POLLIN;
    fds.push_back({c.fd, events, 0});
  }
  // Short: a connection whose turn comes by kTurnWait is woken by no event.
  ::poll(fds.data(), fds.size(), 5);
  for (size_t i = 0; i < conns.size(); ++i) {
    Conn& c = conns[i];
    if ((fds[i].revents & POLLOUT) && !c.out.empty()) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN) {
        c.out = {};  // the server closed: nothing more goes
      }
    }
    if (c.out.empty() && !c.shut && Turn(conns, i)) {
      ::shutdown(c.fd, SHUT_WR);
      c.shut = true;
      c.shutAt = Clock::now();
    }
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !c.heard) {
      // Peeked, not read: the first connection leaves its answer unread.
      char head[kInterimBytes + 1];
      ssize_t n = ::recv(c.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      c.heard = n == 0 || n > static_cast<ssize_t>(kInterimBytes) || (n < 0 && errno != EAGAIN);
    }
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && (i > 0 || firstReads)) {
      char buf[65536];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) c.ended = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = TheHarness();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static unsigned port = 1024;

  std::vector<Conn> conns;
  while (conns.size() < kMaxConnections) {
    size_t at = conns.size() + 1 < kMaxConnections ? input.find(kSeparator) : std::string_view::npos;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Hang("socketpair failed");
    Conn c;
    c.fd = pair[0];
    c.out = input.substr(0, at);
    conns.push_back(c);
    h.server.Adopt(pair[1], "10.0.0.1:" + std::to_string(port));
    port = port >= 65535 ? 1024 : port + 1;
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }

  const auto deadline = Clock::now() + kHangBound;
  auto sending = [&] {
    for (const Conn& c : conns) {
      if (!c.shut && !c.ended) return true;
    }
    return false;
  };
  while (sending()) {
    if (Clock::now() > deadline) Hang("a connection never took its request");
    Pump(conns, false);
  }
  auto open = [&] {
    for (const Conn& c : conns) {
      if (!c.ended) return true;
    }
    return false;
  };
  while (open()) {
    if (Clock::now() > deadline) Hang("a connection never ended");
    Pump(conns, true);
  }
  for (const Conn& c : conns) ::close(c.fd);

  // Every buffer block gives its bytes back once its session has closed.
  while (h.server.HeldBytes() > 0) {
    if (Clock::now() > deadline) Hang("read buffers kept their bytes");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
