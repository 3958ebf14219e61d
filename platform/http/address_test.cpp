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

TEST(SplitListenAddressTest, Table) {
  struct {
    const char* addr;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"", "", "80", ""},
      {":9100", "", "9100", ""},
      {"127.0.0.1:9100", "127.0.0.1", "9100", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:9100", "::1", "9100", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"9100", "", "", "address 9100: missing port in address"},
      {"::1:9100", "", "", "address ::1:9100: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:9100", "", "", "address [::1:9100: missing ']' in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: unexpected character after ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitListenAddress(c.addr);
    if (*c.err) {
      EXPECT_EQ(hp.error().message(), c.err) << c.addr;
      continue;
    }
    ASSERT_TRUE(hp.ok()) << c.addr << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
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
