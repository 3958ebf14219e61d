// Hostile clients over real loopback connections, one row each: what they
// send, from which address, and the bound the server must keep while they
// do. The server runs with short limits (300 ms for a request, 2 s for an
// answer), a small read-buffer budget, and a handler that plays the
// exporter: a page of 8 MiB on /metrics for the allowed addresses
// (127.0.0.1, 127.0.0.3), 403 for any other. While each row's connections
// are open, a scrape from 127.0.0.3 must still be served whole.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing/client.h"
#include "platform/http/testing/tls.h"
#include "test/support/eventually.h"

namespace quorle::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::Conn;
using testsupport::Eventually;

constexpr size_t kPageBytes = 8 << 20;
constexpr auto kRequestTimeout = 300ms;
// Long enough for a reading client to take the page even under a
// sanitizer on a busy machine.
constexpr auto kWriteTimeout = 2s;
constexpr size_t kMaxHeldBytes = 4 << 20;
constexpr size_t kPerAddress = 4;
// What each connection may hold beyond the shared budget (the first 32 KiB
// of its buffer's block, doubled while the buffer grows).
constexpr size_t kFreePerConnection = 64 << 10;

// What a row's connections must see.
enum class Outcome {
  kAnsweredThenClosed,  // wantStatus, then the end (the body is not waited for)
  kAnsweredThenDeadline,  // wantStatus, then the end once the request time is up
  kDeadline,            // nothing, then the end once the request time is up
  kDeadlineOr431,       // either (431 once the read-buffer budget is spent)
  kStalledOr429,        // per address, kPerAddress cut by the write deadline, the others 429
  kWholePage,           // the page (after interim answers), then the end
};

struct HostileCase {
  const char* name;
  const char* from;  // the client's address
  int connections;
  std::string sent;  // each connection sends this, then neither sends nor closes
  Outcome outcome;
  int wantStatus = 0;
  bool halfClose = false;  // shut down the sending side after sending
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const std::string kPost = "POST / HTTP/1.1\r\nHost: x\r\n";

std::string Repeat(std::string_view part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The server under attack, plain or TLS, and what every row checks after.
class HostileServer {
 protected:
  void StartServer(bool tls) {
    tls_ = tls;
    page_ = std::string(kPageBytes, 'x');
    ASSERT_FALSE(mux_.Handle("/metrics", [this](ResponseWriter& w, const Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write(page_);
      w.Send();
    }));
    ASSERT_FALSE(mux_.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("root"); }));
    ServerOptions options;
    options.RequestTimeout = kRequestTimeout;
    options.WriteTimeout = kWriteTimeout;
    options.MaxHeldBytes = kMaxHeldBytes;
    options.MaxBlockingPerAddress = kPerAddress;
    options.SlotWait = std::chrono::milliseconds(50);  // the stalled readers never take theirs
    options.MayBlock = [](const Request& r) { return r.Path == "/metrics" && Allowed(r); };
    options.OnLimit = [this](std::string_view, std::string_view what) {
      if (what == "too many requests from this address") ++limits_;
    };
    if (tls) {
      auto ctx = testing::NewServerTLS();
      ASSERT_TRUE(ctx.ok()) << ctx.error().message();
      options.TLS = [ctx = ctx.value()] { return ctx; };
    }
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [this](ResponseWriter& w, const Request& r) {
          if (!Allowed(r)) return Error(w, "Forbidden", 403);
          mux_.ServeHTTP(w, r);
        },
        options);
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void StopServer() {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
  }

  static bool Allowed(const Request& r) {
    return r.RemoteAddr.starts_with("127.0.0.1:") || r.RemoteAddr.starts_with("127.0.0.3:");
  }

  // A whole scrape from the other allowed address.
  void ExpectScrapeServed() {
    auto c = Conn::Dial("127.0.0.1", server_->Port(), "127.0.0.3");
    ASSERT_TRUE(c.ok()) << c.error().message();
    if (tls_) {
      ASSERT_FALSE((*c)->StartTLS());
    }

    ASSERT_FALSE((*c)->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = (*c)->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body.size(), kPageBytes);
  }

  // Waits (at most 10 s) until no connection to the server's port is
  // established on the server's side (in /proc/net/tcp).
  bool AwaitNoServerConnections() {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", server_->Port());
    auto established = [&] {
      std::ifstream in("/proc/net/tcp");
      std::string sl, local, remote, state;
      std::string line;
      int n = 0;
      std::getline(in, line);  // the column names
      while (in >> sl >> local >> remote >> state) {
        if (local.ends_with(port) && state == "01") ++n;
        std::getline(in, line);
      }
      return n;
    };
    return Eventually([&] { return established() == 0; }, 10s);
  }

  // Waits (at most 10 s) until the read buffers hold nothing.
  bool AwaitNothingHeld() {
    return Eventually([this] { return server_->HeldBytes() == 0; }, 10s);
  }

  bool tls_ = false;
  std::atomic<int> limits_{0};
  std::string page_;
  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

class HostileClientTest : public HostileServer, public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { StartServer(false); }
  void TearDown() override { StopServer(); }
};

// Reads what arrives on fd until the end or a reset (at most 10 s).
std::string ReadToEnd(int fd, bool& ended) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    ended = n == 0 || errno == ECONNRESET;
    return got;
  }
}

TEST_P(HostileClientTest, KeepsItsBounds) {
  const HostileCase& tc = GetParam();
  if (tc.outcome == Outcome::kStalledOr429) {
    // Clients that ask for the page and never read it (a small receive
    // window, so the page cannot all go into socket buffers). The first
    // kPerAddress are awaited until their pages are being written (their
    // first bytes arrived); the others then find the address's answers all
    // unread.
    std::vector<int> fds;
    for (int i = 0; i < tc.connections; ++i) {
      int fd = testing::DialSmallWindow(server_->Port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(::send(fd, tc.sent.data(), tc.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tc.sent.size()));
      if (i < static_cast<int>(kPerAddress)) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char first;
        ASSERT_EQ(::recv(fd, &first, 1, MSG_PEEK), 1) << "no answer began";
      }
    }
    ExpectScrapeServed();
    // The clients read only once the server has let go of every connection:
    // those it answered 429 after their drain, the others at their write
    // deadline.
    EXPECT_TRUE(AwaitNoServerConnections());
    int cut = 0, refused = 0;
    for (int fd : fds) {
      bool ended = false;
      std::string got = ReadToEnd(fd, ended);
      ::close(fd);
      EXPECT_TRUE(ended) << "still open";
      if (got.starts_with("HTTP/1.1 429 ")) {
        ++refused;
      } else if (got.starts_with("HTTP/1.1 200 ") && got.size() < kPageBytes) {
        ++cut;
      } else {
        ADD_FAILURE() << "unexpected answer of " << got.size() << " bytes: " << got.substr(0, 40);
      }
    }
    EXPECT_EQ(cut, static_cast<int>(kPerAddress));
    EXPECT_EQ(refused, tc.connections - static_cast<int>(kPerAddress));
    EXPECT_EQ(limits_, refused) << "every 429 is told to OnLimit";
    EXPECT_TRUE(AwaitNothingHeld());
    return;
  }

  std::vector<std::unique_ptr<Conn>> conns;
  size_t peakHeld = 0;
  for (int i = 0; i < tc.connections; ++i) {
    auto c = Conn::Dial("127.0.0.1", server_->Port(), tc.from);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // The server may stop reading and close while this is sent: no matter.
    (void)(*c)->Send(tc.sent);
    if (tc.halfClose) (*c)->CloseWrite();
    conns.push_back(std::move(c.value()));
    peakHeld = std::max(peakHeld, server_->HeldBytes());
  }
  const auto sent = Clock::now();
  // Pages owed to the row's clients are read while the scrape runs: each
  // answer has only the write deadline to be taken, and on a busy machine
  // the scrape alone may outlast it.
  std::thread pages;
  if (tc.outcome == Outcome::kWholePage) {
    pages = std::thread([&] {
      for (auto& c : conns) {
        auto resp = c->ReadResponse();
        while (resp.ok() && resp->Status / 100 == 1) resp = c->ReadResponse();
        ASSERT_TRUE(resp.ok()) << resp.error().message();
        EXPECT_EQ(resp->Status, 200);
        EXPECT_EQ(resp->Body.size(), kPageBytes);
      }
    });
  }
  ExpectScrapeServed();
  if (pages.joinable()) pages.join();
  peakHeld = std::max(peakHeld, server_->HeldBytes());
  EXPECT_LE(peakHeld, kMaxHeldBytes + tc.connections * kFreePerConnection);

  for (auto& c : conns) {
    int status = 0;
    if (tc.outcome == Outcome::kWholePage) {
      // read above
    } else if (tc.outcome == Outcome::kAnsweredThenClosed || tc.outcome == Outcome::kAnsweredThenDeadline) {
      auto resp = c->ReadResponse();
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      status = resp->Status;
      EXPECT_EQ(status, tc.wantStatus);
    }
    EXPECT_TRUE(c->WaitClosed()) << "still open after 10 s";
    if (tc.outcome == Outcome::kDeadlineOr431) {
      // What came back, if anything, was a 431.
      auto rest = c->ReadAll();
      if (rest.ok()) {
        EXPECT_TRUE(rest->empty() || rest->starts_with("HTTP/1.1 431 ")) << rest->substr(0, 80);
      }
    }
  }
  const auto closedAfter = Clock::now() - sent;
  if (tc.outcome == Outcome::kDeadline || tc.outcome == Outcome::kAnsweredThenDeadline) {
    EXPECT_GE(closedAfter, kRequestTimeout - 50ms) << "closed before its time";
  }
  EXPECT_TRUE(AwaitNothingHeld()) << server_->HeldBytes() << " bytes still held";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileClientTest,
    ::testing::Values(
        // A chunk-size line, or a trailer, that never ends: the body is not
        // read before the answer, and is drained only briefly after it.
        HostileCase{"ChunkSizeLineNeverEnds", "127.0.0.2", 50,
                    kPost + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(256 << 10, 'a'),
                    Outcome::kAnsweredThenClosed, 403},
        HostileCase{"TrailerNeverEnds", "127.0.0.2", 50,
                    kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(256 << 10, 'a'),
                    Outcome::kAnsweredThenClosed, 403},
        // A large body withheld: answered at once, not waited for.
        HostileCase{"LargeBodyWithheld", "127.0.0.2", 30,
                    kPost + "Content-Length: 10485760\r\n\r\n" + std::string(256 << 10, 'b'),
                    Outcome::kAnsweredThenClosed, 403},
        // A small body withheld: answered, then given the request time.
        HostileCase{"SmallBodyWithheld", "127.0.0.2", 50, kPost + "Content-Length: 1\r\n\r\n",
                    Outcome::kAnsweredThenDeadline, 403},
        // A megabyte of tiny fields: 431 at the 101st.
        HostileCase{"ManyTinyFields", "127.0.0.2", 20,
                    "GET / HTTP/1.1\r\nHost: x\r\n" + Repeat("a:b\r\n", 210000), Outcome::kAnsweredThenClosed,
                    431},
        // Headers that never end, small and large: closed once the request
        // time is up; large ones beyond the budget get 431 at once.
        HostileCase{"UnfinishedHeader", "127.0.0.2", 200, "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: aaaa",
                    Outcome::kDeadline},
        HostileCase{"UnfinishedLargeHeaders", "127.0.0.2", 20,
                    "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 << 10, 'a'),
                    Outcome::kDeadlineOr431},
        // Scrapers that never read the page, from one allowed address: the
        // pages being written count, kPerAddress at most.
        HostileCase{"StalledReaders", "127.0.0.1", 12, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
                    Outcome::kStalledOr429},
        // A request, then the end of the client's sending side (nc -N).
        // (One: the page of a second would wait, unread, behind the first.)
        HostileCase{"HalfCloseAfterRequest", "127.0.0.1", 1, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
                    Outcome::kWholePage, 0, true}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorle::http

namespace quorle::http {
namespace {

class HostileBudgetTest : public HostileServer, public ::testing::Test {
 protected:
  void SetUp() override { StartServer(false); }
  void TearDown() override { StopServer(); }
};

// Refused connections hold the whole read budget with unfinished large
// headers; allowed requests with a 9 KB cookie and a 16 KiB header are
// still served (the first 32 KiB of each buffer are outside the budget).
TEST_F(HostileBudgetTest, OrdinaryHeadersNeverWaitOnTheBudget) {
  std::vector<std::unique_ptr<Conn>> holders;
  for (int i = 0; i < 12; ++i) {
    auto c = Conn::Dial("127.0.0.1", server_->Port(), "127.0.0.2");
    ASSERT_TRUE(c.ok()) << c.error().message();
    (void)(*c)->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(600 << 10, 'a'));
    holders.push_back(std::move(c.value()));
  }
  Eventually([this] { return server_->HeldBytes() >= kMaxHeldBytes / 2; }, 10s);
  ASSERT_GE(server_->HeldBytes(), kMaxHeldBytes / 2) << "the budget was not taken";
  for (size_t cookie : {size_t{9000}, size_t{16 << 10}}) {
    auto c = Conn::Dial("127.0.0.1", server_->Port(), "127.0.0.3");
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_FALSE((*c)->Send("GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(cookie, 'c') + "\r\n\r\n"));
    auto resp = (*c)->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Status, 200) << cookie << " bytes of cookie";
  }
}

// Clients of the HTTPS port that never get as far as a request.
enum class TLSOutcome {
  kClosedAtDeadline,  // nothing, then the end once the request time is up
  kClosedAtOnce,      // nothing, then the end well before the request time
  kPlain400,          // a plain-text 400 saying why, then the end
};

struct TLSCase {
  const char* name;
  int connections;
  std::string sent;  // each connection sends this, then neither sends nor closes
  TLSOutcome outcome;
};

void PrintTo(const TLSCase& c, std::ostream* os) { *os << c.name; }

class HostileTLSClientTest : public HostileServer, public ::testing::TestWithParam<TLSCase> {
 protected:
  void SetUp() override { StartServer(true); }
  void TearDown() override { StopServer(); }
};

TEST_P(HostileTLSClientTest, HoldNothing) {
  const TLSCase& tc = GetParam();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < tc.connections; ++i) {
    auto c = Conn::Dial("127.0.0.1", server_->Port(), "127.0.0.2");
    ASSERT_TRUE(c.ok()) << c.error().message();
    (void)(*c)->Send(tc.sent);
    conns.push_back(std::move(c.value()));
  }
  const auto sent = Clock::now();
  ExpectScrapeServed();
  for (auto& c : conns) {
    EXPECT_TRUE(c->WaitClosed()) << "still open after 10 s";
    auto got = c->ReadAll();
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (tc.outcome == TLSOutcome::kPlain400) {
      EXPECT_TRUE(got->starts_with("HTTP/1.1 400 ")) << got->substr(0, 80);
      EXPECT_NE(got->find("client sent an HTTP request to an HTTPS server"), std::string::npos) << *got;
    } else {
      EXPECT_EQ(*got, "");
    }
  }
  const auto closedAfter = Clock::now() - sent;
  if (tc.outcome == TLSOutcome::kClosedAtDeadline) {
    EXPECT_GE(closedAfter, kRequestTimeout - 50ms) << "closed before its time";
  }
  EXPECT_TRUE(AwaitNoServerConnections());
  EXPECT_TRUE(AwaitNothingHeld()) << server_->HeldBytes() << " bytes still held";
}

// The first bytes of a TLS 1.2 ClientHello record of 512 bytes: its record
// header and the start of the handshake message, the rest never sent.
const std::string kHelloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

INSTANTIATE_TEST_SUITE_P(
    Table, HostileTLSClientTest,
    ::testing::Values(
        // Connects and says nothing: the handshake is inside the request time.
        TLSCase{"SilentClient", 100, "", TLSOutcome::kClosedAtDeadline},
        // A ClientHello that never ends.
        TLSCase{"HandshakeNeverFinishes", 100, kHelloStart, TLSOutcome::kClosedAtDeadline},
        // Bytes that are neither TLS nor HTTP.
        TLSCase{"NotTLS", 50, std::string("\x00\x01\x02garbage\r\n\r\n", 14), TLSOutcome::kClosedAtOnce},
        // A TLS record that is not a handshake record.
        TLSCase{"WrongRecordType", 50, std::string("\x17\x03\x03\x00\x05hello", 10), TLSOutcome::kClosedAtOnce},
        // Plain HTTP to the HTTPS port.
        TLSCase{"PlainHTTP", 50, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", TLSOutcome::kPlain400}),
    [](const ::testing::TestParamInfo<TLSCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorle::http
