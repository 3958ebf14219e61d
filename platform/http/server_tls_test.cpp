// The server over TLS: the same HTTP as over plain TCP once the handshake is
// done, a context asked for on every connection, a null context closing the
// connection, a clean TLS end after "Connection: close", and a connection
// that handshakes and says nothing closed at the request deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/ssl/context.hpp>

#include "platform/http/http.h"
#include "platform/http/testing/client.h"
#include "platform/http/testing/tls.h"

namespace quorle::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Conn;

// The idle test waits this out for real, so a larger value lengthens that test, while a smaller
// one leaves the other tests less time for each request.
constexpr auto kRequestTimeout = 400ms;

// Each test gets its own server, whose Serve runs on serving_ while the test's thread plays the
// client. The two sides meet in the TLS callback, which counts in asked_ and obeys refuse_.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = testing::NewServerTLS();
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    ctx_ = ctx.value();
    ServerOptions options;
    options.RequestTimeout = kRequestTimeout;
    // Counts before looking at refuse_, so a refused connection is counted too. Accepted ones all
    // share the one ctx_.
    options.TLS = [this]() -> std::shared_ptr<boost::asio::ssl::context> {
      ++asked_;
      return refuse_ ? nullptr : ctx_;
    };
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [](ResponseWriter& w, const Request& r) {
          if (r.Path == "/close") w.Header().Set("Connection", "close");
          // The prefix carries r.TLS back to the client: "/a" over TLS is answered "tls /a".
          w.Write(std::string(r.TLS ? "tls " : "plain ") + r.Path);
        },
        options);
    // Port 0 lets the system choose, so listening must succeed before DialTLS can ask for Port().
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Shutdown comes first, as join waits for Serve to return.
    server_->Shutdown();
    serving_.join();
  }

  // Null only if the dial fails. A failed handshake marks the test failed but still returns the
  // connection; ASSERT_* can't be used here, as it needs a void function.
  std::unique_ptr<Conn> DialTLS() {
    auto c = Conn::Dial("127.0.0.1", server_->Port());
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    errors::Error err = (*c)->StartTLS();
    EXPECT_FALSE(err) << err.message();
    return std::move(c.value());
  }

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::atomic<int> asked_{0};
  std::atomic<bool> refuse_{false};
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(TLSServerTest, ServesKeepAliveAndPipelinedRequests) {
  auto c = DialTLS();
  ASSERT_TRUE(c);
  for (const char* path : {"/a", "/b"}) {
    ASSERT_FALSE(c->Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "tls " + std::string(path));
  }
  // Both requests leave in one send before any answer is read, and the answers must come back in
  // request order.
  ASSERT_FALSE(c->Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"tls /c", "tls /d"}) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->Body, want);
  }
  // Four requests, one connection, one context asked for.
  EXPECT_EQ(asked_, 1);
}

TEST_F(TLSServerTest, AsksForAContextOnEveryConnection) {
  for (int i = 1; i <= 3; ++i) {
    auto c = DialTLS();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c->ReadResponse().ok());
    EXPECT_EQ(asked_, i);
  }
}

TEST_F(TLSServerTest, NullContextClosesTheConnection) {
  // Set before dialing, so the callback already sees it when this connection asks.
  refuse_ = true;
  auto c = Conn::Dial("127.0.0.1", server_->Port());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->StartTLS());  // the handshake fails: the server closed
  refuse_ = false;
  // The same server must still accept a handshake after the refusal.
  EXPECT_TRUE(DialTLS());
}

TEST_F(TLSServerTest, ConnectionCloseEndsTLSCleanly) {
  auto c = DialTLS();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto resp = c->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Header.Get("Connection"), "close");
  // The server's close_notify: the end of the stream, not a truncation.
  c->SetReadTimeout(10s);
  auto rest = c->ReadAll();
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(*rest, "");
}

TEST_F(TLSServerTest, IdleAfterTheHandshakeIsClosedAtTheRequestDeadline) {
  auto c = DialTLS();
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  EXPECT_TRUE(c->WaitClosed());
  // Only half, 200ms, is required: start is taken after the handshake, by when the server's
  // deadline may already be running.
  EXPECT_GE(Clock::now() - start, kRequestTimeout / 2);
}

}  // namespace
}  // namespace quorle::http
