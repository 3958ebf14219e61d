// Loopback tests of the server: framing, keep-alive, pipelining, HTTP/1.0,
// bad requests, remote addresses, listen errors and blocking handlers.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/testing/client.h"
#include "test/support/eventually.h"

namespace quorle::http {
namespace {

using testing::ClientResponse;
using testing::Conn;
using testing::CloseWithReset;
using testing::DialSmallWindow;
using testsupport::Eventually;

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    Route("/echo", [](ResponseWriter& w, const Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write(r.Method + " " + r.Path + " q=" + r.RawQuery + " host=" + r.Host + " proto=" +
              std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor));
    });
    Route("/remote", [](ResponseWriter& w, const Request& r) { w.Write(r.RemoteAddr); });
    Route("/html", [](ResponseWriter& w, const Request&) { w.Write("<html><body>hi</body></html>"); });
    Route("/close", [](ResponseWriter& w, const Request&) {
      w.Header().Set("Connection", "close");
      w.Write("bye");
    });
    Route("/throw", [](ResponseWriter&, const Request&) -> void { throw std::runtime_error("boom"); });
    Route("/bad-header", [](ResponseWriter& w, const Request&) {
      w.Header().Set("X-Split", "a\r\nInjected: yes");
      w.Header().Set("Bad Name", "x");
      w.Write("ok");
    });
    Route("/slow", [this](ResponseWriter& w, const Request& r) {
      std::unique_lock lk(mu_);
      slowStarted_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return slowRelease_; });
      slowSawGone_ = r.ClientGone.stop_requested();
      w.Write("slow done");
    });
    // Waits (at most 10 s) for its client to go away.
    Route("/until-gone", [this](ResponseWriter& w, const Request& r) {
      untilGoneStarted_ = true;
      sawGone_ = Eventually([&] { return r.ClientGone.stop_requested(); }, std::chrono::seconds(10));
      w.Write("too late");
      handlerDone_ = true;
    });
    // Sends its response itself, then tries to add to it.
    Route("/send", [this](ResponseWriter& w, const Request&) {
      w.Write(std::string(sendBytes_, 'x'));
      sendErr_ = w.Send();
      lateWriteErr_ = w.Write("late").err;
      handlerDone_ = true;
    });
    // Like /slow, then sends its response itself.
    Route("/slow-send", [this](ResponseWriter& w, const Request&) {
      {
        std::unique_lock lk(mu_);
        slowStarted_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return slowRelease_; });
      }
      w.Write("sent");
      sendErr_ = w.Send();
      handlerDone_ = true;
    });
    Route("/", [](ResponseWriter& w, const Request&) { w.Write("root"); });
  }

  ~ServerTest() override {
    ReleaseSlow();
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
  }

  void Route(const std::string& pattern, Handler h) { ASSERT_FALSE(mux_.Handle(pattern, std::move(h))); }

  // Listens on addr and serves on a background thread.
  void Start(const std::string& addr = "127.0.0.1:0") {
    server_ = std::make_unique<Server>(
        addr,
        [this](ResponseWriter& w, const Request& r) {
          ++handlerCalls_;
          mux_.ServeHTTP(w, r);
        },
        options_);
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { serveErr_ = server_->Serve(); });
  }

  std::unique_ptr<Conn> Dial(const std::string& host = "127.0.0.1", const std::string& local = "") {
    auto conn = Conn::Dial(host, server_->Port(), local);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(conn.value()) : nullptr;
  }

  ClientResponse RoundTrip(Conn& c, std::string_view raw, bool head = false) {
    EXPECT_FALSE(c.Send(raw));
    auto resp = c.ReadResponse(head);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? resp.value() : ClientResponse{};
  }

  void ReleaseSlow() {
    std::lock_guard lk(mu_);
    slowRelease_ = true;
    cv_.notify_all();
  }

  void WaitSlowStarted() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return slowStarted_; });
  }

  // Waits for a handler that sets handlerDone_.
  bool WaitHandlerDone() { return Eventually([this] { return handlerDone_.load(); }); }

  ServerOptions options_;
  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  errors::Error serveErr_;
  std::atomic<int> handlerCalls_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool slowStarted_ = false;
  bool slowRelease_ = false;
  std::atomic<bool> slowSawGone_{false};
  std::atomic<bool> sawGone_{false};
  std::atomic<bool> untilGoneStarted_{false};
  std::atomic<bool> handlerDone_{false};
  size_t sendBytes_ = 10;
  errors::Error sendErr_;       // written by the handler before handlerDone_
  errors::Error lateWriteErr_;  // ditto
};

TEST_F(ServerTest, ServesAndSetsFramingHeaders) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, Get("/html"));
  EXPECT_EQ(resp.Proto, "HTTP/1.1");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Reason, "OK");
  EXPECT_EQ(resp.Body, "<html><body>hi</body></html>");
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(resp.Header.Get("Content-Length"), std::to_string(resp.Body.size()));
  EXPECT_TRUE(resp.Header.Get("Date").ends_with(" GMT")) << resp.Header.Get("Date");
  EXPECT_FALSE(resp.Header.Has("Connection"));
}

// A body that arrives with its header is dropped, and the connection goes
// on with the next request.
TEST_F(ServerTest, PassesRequestFieldsToTheHandler) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, "POST /ec%68o?a=1&b HTTP/1.1\r\nHost: h:1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(resp.Body, "POST /echo q=a=1&b host=h:1 proto=1.1");
  resp = RoundTrip(*c, "GET http://abs.example:8/echo?z HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(resp.Body, "GET /echo q=z host=abs.example:8 proto=1.1");
  resp = RoundTrip(*c,
                   "PUT /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(resp.Body, "PUT /echo q= host=h proto=1.1");
  EXPECT_FALSE(resp.Header.Has("Connection"));
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start();
  auto c = Dial();
  std::string first;
  for (int i = 0; i < 3; ++i) {
    ClientResponse resp = RoundTrip(*c, Get("/remote"));
    EXPECT_EQ(resp.Status, 200);
    if (i == 0) first = resp.Body;
    EXPECT_EQ(resp.Body, first);  // same connection, same peer port
  }
  EXPECT_EQ(first, c->LocalAddr());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  auto c = Dial();
  ASSERT_FALSE(c->Send(Get("/echo?n=1") + Get("/slow") + Get("/echo?n=3") + Get("/echo?n=4")));
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return slowStarted_; });
  }
  auto first = c->ReadResponse();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Body, "GET /echo q=n=1 host=test proto=1.1");
  ReleaseSlow();
  for (const char* want : {"slow done", "GET /echo q=n=3 host=test proto=1.1",
                           "GET /echo q=n=4 host=test proto=1.1"}) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Body, want);
  }
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  Start();
  {
    auto c = Dial();
    ClientResponse resp = RoundTrip(*c, "GET /echo HTTP/1.0\r\n\r\n");
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.Body, "GET /echo q= host= proto=1.0");
    EXPECT_FALSE(resp.Header.Has("Connection"));
    EXPECT_TRUE(c->WaitClosed());
  }
  {
    auto c = Dial();
    for (int i = 0; i < 2; ++i) {
      ClientResponse resp = RoundTrip(*c, "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      EXPECT_EQ(resp.Status, 200);
      EXPECT_EQ(resp.Header.Get("Connection"), "keep-alive");
    }
  }
}

TEST_F(ServerTest, ConnectionCloseFromClientOrHandler) {
  Start();
  for (std::string raw : {Get("/echo", "Connection: close\r\n"), Get("/close")}) {
    auto c = Dial();
    ClientResponse resp = RoundTrip(*c, raw);
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.Header.Get("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
}

TEST_F(ServerTest, HeadGetsLengthWithoutBody) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, "HEAD /html HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Header.Get("Content-Length"), "28");
  // The next response follows at once: no body bytes were sent.
  resp = RoundTrip(*c, Get("/echo"));
  EXPECT_EQ(resp.Body, "GET /echo q= host=test proto=1.1");
}

TEST_F(ServerTest, OptionsStarIsAnsweredByTheServer) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Header.Get("Content-Length"), "0");
  EXPECT_EQ(handlerCalls_, 0);
}

// A body that has not arrived with its header is not waited for: the
// answer comes first. A small one with a length is dropped after the
// answer and the connection goes on; any other ends the connection.
TEST_F(ServerTest, BodyStillToComeIsNotWaitedFor) {
  Start();
  struct {
    std::string head;
    std::string rest;  // sent after the answer; then the next request
    bool keptOpen;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hel" "lo", true},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", std::string(65537, 'b'), false},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto conn = Dial();
    ClientResponse resp = RoundTrip(*conn, c.head);
    EXPECT_EQ(resp.Body, "POST /echo q= host=x proto=1.1");
    EXPECT_EQ(resp.Header.Get("Connection"), c.keptOpen ? "" : "close");
    (void)conn->Send(c.rest);
    if (c.keptOpen) {
      EXPECT_EQ(RoundTrip(*conn, Get("/")).Body, "root");
    } else {
      EXPECT_TRUE(conn->WaitClosed());
    }
  }
}

// No handler reads a body, so "100 Continue" is never sent: the answer
// comes at once, and since the body may or may not follow, the connection
// ends after it.
TEST_F(ServerTest, ExpectContinueIsAnsweredWithoutTheBody) {
  Start();
  auto c = Dial();
  ClientResponse resp =
      RoundTrip(*c, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Body, "POST /echo q= host=x proto=1.1");
  EXPECT_EQ(resp.Header.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(ServerTest, HandlerHeadersCannotBreakTheFraming) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, Get("/bad-header"));
  EXPECT_EQ(resp.Header.Get("X-Split"), "a  Injected: yes");
  EXPECT_FALSE(resp.Header.Has("Injected"));
  EXPECT_FALSE(resp.Header.Has("Bad Name"));
  EXPECT_EQ(resp.Body, "ok");
}

TEST_F(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
  Start();
  auto c = Dial();
  ASSERT_FALSE(c->Send(Get("/throw")));
  EXPECT_TRUE(c->WaitClosed());
  auto other = Dial();
  EXPECT_EQ(RoundTrip(*other, Get("/")).Body, "root");
}

struct BadRequestCase {
  const char* name;
  std::string raw;
  int wantStatus;
};

// Test names in listings show the case name, not the raw bytes.
void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.name; }


class BadRequestTest : public ServerTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequestTest, IsAnsweredAndClosedWithoutAHandler) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, GetParam().raw);
  EXPECT_EQ(resp.Status, GetParam().wantStatus);
  EXPECT_EQ(resp.Header.Get("Connection"), "close");
  EXPECT_EQ(resp.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(resp.Body.starts_with(std::to_string(GetParam().wantStatus) + " ")) << resp.Body;
  // One answer, whatever followed the bad request; then the end.
  auto rest = c->ReadAll();
  if (rest.ok()) {
    EXPECT_EQ(rest.value(), "");
  }
  EXPECT_EQ(handlerCalls_, 0);
  // The server is still fine.
  auto other = Dial();
  EXPECT_EQ(RoundTrip(*other, Get("/")).Body, "root");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadRequestTest,
    ::testing::Values(
        BadRequestCase{"Garbage", "hello there\r\n\r\n", 400},
        BadRequestCase{"BinaryGarbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
        BadRequestCase{"Http2Line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        BadRequestCase{"Http09Line", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
        BadRequestCase{"Http12Line", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 505},
        BadRequestCase{"MalformedVersion", "GET / HTTPS/1.1\r\nHost: x\r\n\r\n", 400},
        BadRequestCase{"BareLF", "GET / HTTP/1.1\nHost: x\n\n", 400},
        // Only the request line decides: the CRLF of the next request is no
        // reason to call the version unsupported.
        BadRequestCase{"BareLFThenPipelinedCRLF", "GET / HTTP/1.1\nHost: x\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
                       400},
        BadRequestCase{"ControlInHost", "GET / HTTP/1.1\r\nHost: a\x01b\r\n\r\n", 400},
        BadRequestCase{"MissingHost11", "GET / HTTP/1.1\r\n\r\n", 400},
        BadRequestCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        BadRequestCase{"BadTarget", "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadRequestCase{"BadEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadRequestCase{"BadContentLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        BadRequestCase{"LengthAndChunked",
                       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        BadRequestCase{"UnknownCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        BadRequestCase{"BadChunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        BadRequestCase{"UnknownExpectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
        BadRequestCase{"HugeHeaders", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
                       431},
        BadRequestCase{"HugeBody", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", 413}),
    [](const ::testing::TestParamInfo<BadRequestCase>& info) { return std::string(info.param.name); });

// Random bytes, alone or after a plausible start, never bring the server
// down; every connection ends and the server still answers afterwards.
TEST_F(ServerTest, SurvivesRandomInput) {
  Start();
  std::mt19937 rng(20261215);
  const std::string starts[] = {"", "GET / HTTP/1.1\r\n", "POST /echo HTTP/1.1\r\nHost: x\r\n",
                                "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                                "GET / HTTP/1.1\r\nHost: x\r\n\r\n"};
  const std::string alphabet = "GET /HTP1.0\r\n:%?*chunked-Length\x00\xff 0123456789abcdef";
  for (int i = 0; i < 200; ++i) {
    std::string raw = starts[rng() % std::size(starts)];
    size_t n = rng() % 600;
    for (size_t j = 0; j < n; ++j) {
      raw += (rng() % 2) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    auto c = Dial();
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->Send(raw));
    c->CloseWrite();
    // Whatever came back, the server must end the stream.
    EXPECT_TRUE(c->WaitClosed());
  }
  auto c = Dial();
  EXPECT_EQ(RoundTrip(*c, Get("/")).Body, "root");
}

TEST_F(ServerTest, RemoteAddressOnDualStackListener) {
  Start(":0");
  {
    auto c = Dial("127.0.0.1");
    EXPECT_EQ(RoundTrip(*c, Get("/remote")).Body, c->LocalAddr());  // dotted decimal, not ::ffff:
  }
  {
    auto c = Dial("127.0.0.1", "127.0.0.2");
    std::string remote = RoundTrip(*c, Get("/remote")).Body;
    EXPECT_TRUE(remote.starts_with("127.0.0.2:")) << remote;
    EXPECT_EQ(remote, c->LocalAddr());
  }
  auto v6 = Conn::Dial("::1", server_->Port());
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  std::string remote = RoundTrip(**v6, Get("/remote")).Body;
  EXPECT_TRUE(remote.starts_with("[::1]:")) << remote;
  EXPECT_EQ(remote, (*v6)->LocalAddr());
}

TEST_F(ServerTest, ListensOnIPv6Loopback) {
  {
    auto probe = Server("[::1]:0", [](ResponseWriter&, const Request&) {});
    if (probe.Listen()) GTEST_SKIP() << "no IPv6 loopback";
  }
  Start("[::1]:0");
  auto c = Dial("::1");
  EXPECT_EQ(RoundTrip(*c, Get("/")).Body, "root");
}

TEST_F(ServerTest, SlowHandlerDoesNotDelayOtherConnections) {
  Start();
  auto slow = Dial();
  ASSERT_FALSE(slow->Send(Get("/slow")));
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return slowStarted_; });
  }
  // While the slow handler blocks, other requests are served.
  for (int i = 0; i < 3; ++i) {
    auto c = Dial();
    EXPECT_EQ(RoundTrip(*c, Get("/")).Body, "root");
  }
  ReleaseSlow();
  auto resp = slow->ReadResponse();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Body, "slow done");
  EXPECT_FALSE(slowSawGone_) << "a client still waiting counts as gone";
}

// Bytes of the next request that arrive while a handler runs are kept for
// it, and the answers keep their order. The client ends its sending side
// after them: the interim "100 Continue" it then gets shows that the server
// has read up to that end, so the bytes were read while /slow ran.
TEST_F(ServerTest, RequestSentWhileAHandlerRunsIsAnsweredNext) {
  Start();
  auto c = Dial();
  ASSERT_FALSE(c->Send(Get("/slow")));
  WaitSlowStarted();
  ASSERT_FALSE(c->Send(Get("/echo?n=2")));
  c->CloseWrite();
  auto interim = c->ReadResponse();
  ASSERT_TRUE(interim.ok()) << interim.error().message();
  EXPECT_EQ(interim->Status, 100);
  ReleaseSlow();
  auto first = c->ReadResponse();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Body, "slow done");
  auto second = c->ReadResponse();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Body, "GET /echo q=n=2 host=test proto=1.1");
  EXPECT_TRUE(c->WaitClosed());
}

// A handler learns that its client closed or reset the connection.
TEST_F(ServerTest, ClientGoneIsRequestedWhenTheClientLeaves) {
  Start();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    handlerDone_ = false;
    sawGone_ = false;
    int fd = DialSmallWindow(server_->Port());
    ASSERT_GE(fd, 0);
    std::string req = Get("/until-gone");
    untilGoneStarted_ = false;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_TRUE(Eventually([this] { return untilGoneStarted_.load(); }));
    if (reset) {
      CloseWithReset(fd);
    } else {
      ::close(fd);
    }
    ASSERT_TRUE(WaitHandlerDone());
    EXPECT_TRUE(sawGone_);
  }
  auto c = Dial();
  EXPECT_EQ(RoundTrip(*c, Get("/")).Body, "root");
}

TEST_F(ServerTest, HandlerSendsItsResponseItself) {
  Start();
  auto c = Dial();
  ClientResponse resp = RoundTrip(*c, Get("/send"));
  EXPECT_EQ(resp.Body, std::string(sendBytes_, 'x'));
  ASSERT_TRUE(WaitHandlerDone());
  EXPECT_FALSE(sendErr_) << sendErr_.message();
  EXPECT_EQ(lateWriteErr_.message(), "http: write after the response was sent");
  // The connection goes on with the next request.
  EXPECT_EQ(RoundTrip(*c, Get("/")).Body, "root");
}

// A client that stops reading and resets mid-response: Send says so.
TEST_F(ServerTest, SendReportsAClientThatResetMidResponse) {
  sendBytes_ = 16 << 20;
  Start();
  int fd = DialSmallWindow(server_->Port());
  ASSERT_GE(fd, 0);
  std::string req = Get("/send");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the response has begun
  CloseWithReset(fd);
  ASSERT_TRUE(WaitHandlerDone());
  ASSERT_TRUE(sendErr_);
  EXPECT_TRUE(sendErr_.message() == "Connection reset by peer" || sendErr_.message() == "Broken pipe")
      << sendErr_.message();
}

// A connection gets RequestTimeout to deliver each request header: counted
// from its accept, or from the end of its previous answer; a handler that
// takes longer does not count against it.
TEST_F(ServerTest, RequestTimeoutClosesUnfinishedAndIdleConnections) {
  options_.RequestTimeout = std::chrono::milliseconds(500);
  Start();
  auto start = std::chrono::steady_clock::now();
  auto partial = Dial();
  ASSERT_FALSE(partial->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto idle = Dial();
  EXPECT_EQ(RoundTrip(*idle, Get("/")).Body, "root");
  auto slow = Dial();
  ASSERT_FALSE(slow->Send(Get("/slow")));
  auto hesitant = Dial();
  ASSERT_FALSE(hesitant->Send("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(RoundTrip(*hesitant, "Host: x\r\n\r\n").Body, "root");

  EXPECT_TRUE(partial->WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(idle->WaitClosed());
  // /slow has been running past the limit: its answer still comes.
  ReleaseSlow();
  auto resp = slow->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Body, "slow done");
}

// Running out of descriptors is a passing condition: the server pauses
// accepting and picks the connection up once descriptors are free again.
TEST_F(ServerTest, AcceptRetriesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime itself needs descriptors (and reports spurious
  // faults when it finds none), so exhausting them only works without it.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  Start();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  auto restore = [&] {
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) ::close(fd);
    fillers.clear();
  };
  // Take every descriptor number below a low limit, then free exactly one
  // for the client's socket: the server's accept then finds none.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  auto c = Conn::Dial("127.0.0.1", server_->Port());
  if (!c.ok()) {
    restore();
    FAIL() << c.error().message();
  }
  ASSERT_FALSE((*c)->Send(Get("/")));
  Eventually([this] { return server_->AcceptRetries() > 0; }, std::chrono::seconds(10));
  restore();
  EXPECT_GT(server_->AcceptRetries(), 0u);
  auto resp = (*c)->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Body, "root");
}

// Blocking handlers that run or wait hold no per-address place: only
// answers being written do.
TEST_F(ServerTest, WaitingHandlersHoldNoPerAddressPlace) {
  options_.MaxBlockingPerAddress = 1;
  std::atomic<int> waiting{0};
  Route("/wait", [&](ResponseWriter& w, const Request&) {
    ++waiting;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return slowRelease_; });
    w.Write("done");
  });
  Start();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
    ASSERT_FALSE(conns.back()->Send(Get("/wait")));
  }
  Eventually([&] { return waiting >= 3; });
  EXPECT_EQ(waiting, 3) << "a waiting handler held the address's place";
  ReleaseSlow();
  for (auto& c : conns) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Status, 200);
  }
}

// A request from an address whose answers are all being written waits for
// one of them to be taken (scrapers sharing a gather get their answers at
// the same moment) instead of getting 429 at once.
TEST_F(ServerTest, RequestAtTheAddressCapWaitsForAnAnswerToBeTaken) {
  options_.MaxBlockingPerAddress = 1;
  options_.SlotWait = std::chrono::seconds(60);  // never waited out: the first answer is taken
  sendBytes_ = 4 << 20;
  Start();
  int fd = DialSmallWindow(server_->Port());
  ASSERT_GE(fd, 0);
  std::string req = Get("/send");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[64 << 10];
  const ssize_t first = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(first, 0);  // the answer is being written: the address's one place
  auto waiting = Dial();
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(waiting->Send(Get("/echo")));
  // The first client takes its whole answer; the waiting request is served.
  size_t got = static_cast<size_t>(first);  // (with the head: the body's last bytes may stay unread)
  for (ssize_t n; got < sendBytes_ && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  auto resp = waiting->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Status, 200) << resp->Body;
  EXPECT_EQ(resp->Body, "GET /echo q= host=test proto=1.1");
}

// At the ceiling, the connection that has waited longest for a request is
// closed to make room; with none waiting, the new one is closed and told
// to OnLimit.
TEST_F(ServerTest, ConnectionCeilingClosesTheLongestIdleFirst) {
  options_.MaxConnections = 16;  // the floor: below it the option is raised
  options_.MaxConnectionsPerAddress = 16;
  std::atomic<int> refused{0};
  options_.OnLimit = [&](std::string_view, std::string_view what) {
    if (what == "connection limit") ++refused;
  };
  Start();
  // The first connection waits longest; the others have had an answer.
  std::vector<std::unique_ptr<Conn>> conns;
  conns.push_back(Dial());
  for (int i = 1; i < 16; ++i) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
    EXPECT_EQ(RoundTrip(*conns.back(), Get("/")).Status, 200);
  }
  auto extra = Dial();
  ASSERT_TRUE(extra);
  EXPECT_EQ(RoundTrip(*extra, Get("/")).Status, 200);
  EXPECT_TRUE(conns[0]->WaitClosed()) << "the longest idle connection stayed open";
  EXPECT_EQ(RoundTrip(*conns[1], Get("/")).Status, 200) << "a newer idle connection was closed";

  // Sixteen handlers running: nothing waits, so a new connection is closed.
  conns.clear();
  extra.reset();
  std::atomic<int> running{0};
  Route("/hold", [&](ResponseWriter& w, const Request&) {
    ++running;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return slowRelease_; });
    w.Write("held");
  });
  for (int i = 0; i < 16; ++i) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
    ASSERT_FALSE(conns.back()->Send(Get("/hold")));
    // Each counted before the next dials (the old ones may still be closing).
    Eventually([&] { return running >= i + 1; });
  }
  ASSERT_EQ(running, 16);
  auto turnedAway = Dial();
  ASSERT_TRUE(turnedAway);
  EXPECT_TRUE(turnedAway->WaitClosed());
  EXPECT_GE(refused, 1);
  ReleaseSlow();
  for (auto& c : conns) EXPECT_EQ(c->ReadResponse().ok(), true);
}

// printf 'GET / ...' | nc -N: the request, the end of the sending side,
// then reading; a quick answer comes alone, without an interim one. A slow
// one is preceded by the probe's "100 Continue" once HalfCloseWait is up.
TEST_F(ServerTest, HalfClosingClientGetsOnlyAQuickAnswer) {
  // Far beyond what "/" takes even under a sanitizer on a busy machine.
  options_.HalfCloseWait = std::chrono::seconds(1);
  Start();
  struct Row {
    const char* target;
    bool interim;
  };
  for (Row row : {Row{"/", false}, Row{"/slow", true}}) {
    auto c = Dial();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Send(Get(row.target)));
    c->CloseWrite();
    if (row.interim) {
      auto interim = c->ReadResponse();
      ASSERT_TRUE(interim.ok()) << interim.error().message();
      EXPECT_EQ(interim->Status, 100);
      ReleaseSlow();
    }
    c->SetReadTimeout(std::chrono::seconds(10));
    auto rest = c->ReadAll();
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_TRUE(rest->starts_with("HTTP/1.1 200 ")) << row.target << ": " << rest->substr(0, 40);
  }
}

TEST_F(ServerTest, ShutdownEndsServe) {
  Start();
  server_->Shutdown();
  serving_.join();
  EXPECT_EQ(serveErr_.message(), "http: Server closed");
  server_.reset();
}

// A stop closes idle connections at once, lets a handler that is running
// answer (returning, or through Send, which then reports no error), ends
// its connection after the answer, and only then ends Serve.
TEST_F(ServerTest, ShutdownLetsRunningHandlersAnswer) {
  for (std::string_view route : {"/slow", "/slow-send"}) {
    SCOPED_TRACE(route);
    {
      std::lock_guard lk(mu_);
      slowStarted_ = slowRelease_ = false;
    }
    handlerDone_ = false;
    sendErr_ = errors::Error::New("not called");
    options_.StopTimeout = std::chrono::seconds(60);  // never reached here
    Start();
    auto idle = Dial();
    EXPECT_EQ(RoundTrip(*idle, Get("/")).Body, "root");  // accepted, then idle
    auto busy = Dial();
    ASSERT_FALSE(busy->Send(Get(route)));
    WaitSlowStarted();
    server_->Shutdown();
    EXPECT_TRUE(idle->WaitClosed());
    EXPECT_FALSE(Conn::Dial("127.0.0.1", server_->Port()).ok()) << "still accepting";
    ReleaseSlow();
    auto resp = busy->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, route == "/slow" ? "slow done" : "sent");
    EXPECT_EQ(resp->Header.Get("Connection"), "close");
    EXPECT_TRUE(busy->WaitClosed());
    serving_.join();
    EXPECT_EQ(serveErr_.message(), "http: Server closed");
    if (route == "/slow-send") {
      ASSERT_TRUE(WaitHandlerDone());
      EXPECT_FALSE(sendErr_) << sendErr_.message();
    }
    server_.reset();
  }
}

// A request still waiting for a worker when the stop begins is not
// started: it gets 503 once a worker is free. 64: the blocking lane's
// ceiling of workers, all held by /slow.
TEST_F(ServerTest, ShutdownAnswersRequestsNotYetStarted503) {
  constexpr int kLaneWorkers = 64;
  options_.MayBlock = [](const Request& r) { return r.Path != "/"; };
  options_.HalfCloseWait = std::chrono::milliseconds(10);
  Start();
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kLaneWorkers; ++i) {
    held.push_back(Dial());
    ASSERT_FALSE(held.back()->Send(Get("/slow")));
  }
  WaitSlowStarted();
  // Every worker is taken once as many handlers have begun as there are
  // workers; counted by the handler calls.
  Eventually([this] { return handlerCalls_ >= kLaneWorkers; });
  ASSERT_EQ(handlerCalls_, kLaneWorkers);
  auto queued = Dial();
  ASSERT_FALSE(queued->Send(Get("/echo")));
  // The interim answer to a half-close comes only for a request handed to
  // its lane: proof that the request waits there.
  queued->CloseWrite();
  auto interim = queued->ReadResponse();
  ASSERT_TRUE(interim.ok()) << interim.error().message();
  ASSERT_EQ(interim->Status, 100);
  auto idle = Dial();
  EXPECT_EQ(RoundTrip(*idle, Get("/")).Body, "root");  // the quick lane
  server_->Shutdown();
  EXPECT_TRUE(idle->WaitClosed());  // the stop has begun
  ReleaseSlow();
  auto resp = queued->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Status, 503);
  EXPECT_EQ(resp->Body, "server shutting down\n");
  // The lane's handlers and the quick request's, not the queued one.
  EXPECT_EQ(handlerCalls_, kLaneWorkers + 1) << "the queued request reached the handler";
  for (auto& c : held) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Body, "slow done");
  }
  serving_.join();
  EXPECT_EQ(serveErr_.message(), "http: Server closed");
  server_.reset();
}

// A handler that outlives StopTimeout is cut: Serve returns at the bound,
// its client gets no answer, and its late Send says the server has closed.
TEST_F(ServerTest, ShutdownCutsAHandlerAtTheStopTimeout) {
  options_.StopTimeout = std::chrono::milliseconds(300);
  Start();
  auto busy = Dial();
  ASSERT_FALSE(busy->Send(Get("/slow-send")));
  WaitSlowStarted();
  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  serving_.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(serveErr_.message(), "http: Server closed");
  EXPECT_GE(took, options_.StopTimeout);
  // Far below the handler's own time (it waits for ReleaseSlow); the slack
  // is for a loaded machine.
  EXPECT_LT(took, options_.StopTimeout + std::chrono::seconds(5));
  ReleaseSlow();
  ASSERT_TRUE(WaitHandlerDone());
  EXPECT_EQ(sendErr_.message(), "http: Server closed");
  server_.reset();  // drops the connection
  EXPECT_FALSE(busy->ReadResponse().ok());
}

TEST(ListenTest, Errors) {
  Server first("127.0.0.1:0", [](ResponseWriter&, const Request&) {});
  ASSERT_FALSE(first.Listen());
  std::string busy = "127.0.0.1:" + std::to_string(first.Port());
  struct {
    std::string addr;
    std::string want;
  } cases[] = {
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
      {"9100", "listen tcp: address 9100: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: lookup tcp/99999: unknown port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    Server s(c.addr, [](ResponseWriter&, const Request&) {});
    EXPECT_EQ(s.Listen().message(), c.want) << c.addr;
    // Serve reports the same failure instead of serving.
    EXPECT_EQ(s.Serve().message(), c.want) << c.addr;
  }
  EXPECT_EQ(ListenAndServe(busy, [](ResponseWriter&, const Request&) {}).message(),
            "listen tcp " + busy + ": bind: Address already in use");
}

TEST(ListenTest, EmptyAddressMeansPort80) {
  Server s("", [](ResponseWriter&, const Request&) {});
  errors::Error err = s.Listen();
  if (err) {
    // Without the right to bind low ports, or with the port taken.
    EXPECT_TRUE(err.message().starts_with("listen tcp :80: bind: ")) << err.message();
  } else {
    EXPECT_EQ(s.Port(), 80);
  }
}

TEST(ListenTest, HostNamesAndServiceNames) {
  Server s("localhost:0", [](ResponseWriter&, const Request&) {});
  EXPECT_FALSE(s.Listen());
  EXPECT_NE(s.Port(), 0);
}

}  // namespace
}  // namespace quorle::http
