#include "platform/http/address.h"

#include <gtest/gtest.h>

#include "platform/http/workers.h"
#include "test/support/eventually.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorle::http {
namespace {

using testsupport::Eventually;

namespace ip = boost::asio::ip;

TEST(FormatRemoteAddrTest, Table) {
  struct {
    const char* addr;
    unsigned short port;
    const char* want;
  } cases[] = {
      {"127.0.0.1", 54321, "127.0.0.1:54321"},
      {"::1", 54321, "[::1]:54321"},
      {"::ffff:127.0.0.1", 1, "127.0.0.1:1"},          // IPv4 client on a dual-stack socket
      {"::ffff:10.0.0.2", 80, "10.0.0.2:80"},
      {"2001:db8:0:0:1:0:0:1", 2, "[2001:db8::1:0:0:1]:2"},  // first longest zero run
      {"2001:0:0:1:0:0:0:1", 2, "[2001:0:0:1::1]:2"},        // longest run wins
      {"2001:db8:0:1:1:1:1:1", 2, "[2001:db8:0:1:1:1:1:1]:2"},  // single zero not shortened
      {"2001:DB8::ABCD", 2, "[2001:db8::abcd]:2"},          // lower case
      {"::", 3, "[::]:3"},
      {"1::", 3, "[1::]:3"},
      {"::102:304", 3, "[::102:304]:3"},  // not the mapped prefix: stays IPv6
      {"fe80::1%1", 4, "[fe80::1%lo]:4"},  // interface 1 is the loopback
  };
  for (const auto& c : cases) {
    ip::tcp::endpoint ep(ip::make_address(c.addr), c.port);
    EXPECT_EQ(FormatRemoteAddr(ep), c.want) << c.addr;
  }
}

// The text of before kept where the system's differs: an IPv4-mapped or
// IPv4-compatible address stays in hexadecimal groups, and any scoped
// address names its interface.
TEST(FormatIPv6Test, Table) {
  struct {
    const char* addr;
    const char* want;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"::ffff:0.0.0.0", "::ffff:0:0"},
      {"::ffff:0.0.0.5", "::ffff:0:5"},
      {"::1.2.3.4", "::102:304"},
      {"::0.1.0.0", "::1:0"},
      {"::0.0.0.2", "::2"},
      {"1::ffff:102:304", "1::ffff:102:304"},
      {"0:0:0:0:1:ffff:102:304", "::1:ffff:102:304"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"fe80::1%1", "fe80::1%lo"},
      {"2001:db8::1%1", "2001:db8::1%lo"},  // a zone on a global address names its interface too
      {"fe80::1%999", "fe80::1%999"},  // no such interface: the number
  };
  for (const auto& c : cases) EXPECT_EQ(FormatIPv6(ip::make_address_v6(c.addr)), c.want) << c.addr;
}

// The one splitter, for listen addresses and a request's RemoteAddr alike:
// the texts are those a bad -web.listen-address shows. A listen address
// splits the same way, except that "" is ":80".
TEST(SplitHostPortTest, Table) {
  struct {
    const char* addr;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:54321", "127.0.0.1", "54321", ""},
      {"[::1]:54321", "::1", "54321", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"localhost:http", "localhost", "http", ""},
      {"host:", "host", "", ""},
      {"[]:1", "", "1", ""},
      {"[a[b]:80", "a[b", "80", ""},
      {"", "", "", "missing port in address"},  // no ":80" here: that is a listen address's default
      {"10.0.0.5", "", "", "address 10.0.0.5: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: unexpected character after ']' in address"},
      {"9100", "", "", "address 9100: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected bracket in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected bracket in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.addr);
    auto listen = SplitListenAddress(c.addr);
    if (*c.addr == '\0') {
      ASSERT_TRUE(listen.ok()) << listen.error().message();
      EXPECT_EQ(listen->host, "");
      EXPECT_EQ(listen->port, "80");
    } else {
      EXPECT_EQ(listen.error().message(), hp.error().message()) << c.addr;
    }
    if (*c.err) {
      ASSERT_FALSE(hp.ok()) << c.addr;
      EXPECT_EQ(hp.error().message(), c.err) << c.addr;
      continue;
    }
    ASSERT_TRUE(hp.ok()) << c.addr << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
    if (listen.ok()) {
      EXPECT_EQ(listen->host, hp->host) << c.addr;
      EXPECT_EQ(listen->port, hp->port) << c.addr;
    }
  }
}

TEST(WorkerPoolTest, GrowsForBlockedTasksAndShrinksToTheIdleLimit) {
  WorkerPool pool(/*maxIdle=*/2, /*maxThreads=*/64);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;
  constexpr int kTasks = 10;
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::unique_lock lk(mu);
      ++running;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    });
  }
  {
    // Every task runs at once: none waits for another to finish.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return running == kTasks; }));
  }
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kTasks));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2 && pool.Idle() == 2; }))
      << pool.Threads() << " threads, " << pool.Idle() << " idle";

  // Idle workers are reused rather than new ones started.
  std::atomic<int> done{0};
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done == 1; }));
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(WorkerPoolTest, CeilingQueuesTasks) {
  WorkerPool pool(/*maxIdle=*/1, /*maxThreads=*/2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      ++done;
    });
  }
  EXPECT_EQ(pool.Threads(), 2u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return done == 5; }));
}

}  // namespace
}  // namespace quorle::http
