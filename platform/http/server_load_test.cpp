// Holds 1,000 idle keep-alive connections open and checks that the server
// still answers, that idle connections cost no threads, and that a blocked
// handler does not hold up other requests. Prints the thread count and the
// resident set size before and after.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/testing/client.h"

namespace quorle::http {
namespace {

using testing::Conn;

constexpr int kIdleConnections = 1000;

// A field of /proc/self/status ("Threads", "VmRSS") as a number.
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Each connection is one client and one server descriptor in this process.
bool RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: load\r\n\r\n";

TEST(ServerLoadTest, ThousandIdleKeepAliveConnections) {
  if (!RaiseFileLimit(2 * kIdleConnections + 256)) GTEST_SKIP() << "RLIMIT_NOFILE too low";

  std::mutex mu;
  std::condition_variable cv;
  bool slowStarted = false, slowRelease = false;
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("/", [](ResponseWriter& w, const Request&) { w.Write("root"); }));
  ASSERT_FALSE(mux.Handle("/slow", [&](ResponseWriter& w, const Request&) {
    std::unique_lock lk(mu);
    slowStarted = true;
    cv.notify_all();
    cv.wait(lk, [&] { return slowRelease; });
    w.Write("slow done");
  }));
  // Every idle connection stays: ceilings above what this test opens.
  ServerOptions options;
  options.MaxConnections = 2 * kIdleConnections;
  options.MaxConnectionsPerAddress = 2 * kIdleConnections;
  Server server("127.0.0.1:0", [&](ResponseWriter& w, const Request& r) { mux.ServeHTTP(w, r); }, options);
  ASSERT_FALSE(server.Listen());
  std::thread serving([&] { server.Serve(); });
  auto release = [&] {
    std::lock_guard lk(mu);
    slowRelease = true;
    cv.notify_all();
  };

  auto request = [&](Conn& c, const std::string& raw) {
    EXPECT_FALSE(c.Send(raw));
    auto resp = c.ReadResponse();
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? resp->Body : std::string();
  };
  {
    auto warm = Conn::Dial("127.0.0.1", server.Port());
    ASSERT_TRUE(warm.ok());
    EXPECT_EQ(request(**warm, kGet), "root");
  }
  long threadsBefore = ProcStatus("Threads");
  long rssBefore = ProcStatus("VmRSS");

  std::vector<std::unique_ptr<Conn>> idle;
  idle.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = Conn::Dial("127.0.0.1", server.Port());
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().message();
    ASSERT_EQ(request(**c, kGet), "root") << i;  // served once, now idle in keep-alive
    idle.push_back(std::move(c.value()));
  }
  long threadsAfter = ProcStatus("Threads");
  long rssAfter = ProcStatus("VmRSS");

  // New connections and the idle ones are all still served.
  auto fresh = Conn::Dial("127.0.0.1", server.Port());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(request(**fresh, kGet), "root");
  EXPECT_EQ(request(*idle.front(), kGet), "root");
  EXPECT_EQ(request(*idle.back(), kGet), "root");

  // A blocked handler holds one worker; others still get answers.
  ASSERT_FALSE(idle[1]->Send("GET /slow HTTP/1.1\r\nHost: load\r\n\r\n"));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return slowStarted; });
  }
  auto start = std::chrono::steady_clock::now();
  constexpr int kWhileBlocked = 100;
  for (int i = 2; i < 2 + kWhileBlocked; ++i) EXPECT_EQ(request(*idle[i], kGet), "root") << i;
  auto perRequest = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start) / kWhileBlocked;
  long threadsWhileBlocked = ProcStatus("Threads");
  release();
  auto slow = idle[1]->ReadResponse();
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->Body, "slow done");

  std::cout << "idle keep-alive connections: " << kIdleConnections << "\n"
            << "threads before: " << threadsBefore << ", after: " << threadsAfter
            << ", with one handler blocked: " << threadsWhileBlocked << "\n"
            << "VmRSS before: " << rssBefore << " kB, after: " << rssAfter << " kB ("
            << (rssAfter - rssBefore) * 1024 / kIdleConnections << " bytes per connection,"
            << " client side included)\n"
            << "requests on other connections while a handler blocks: " << kWhileBlocked
            << ", mean round trip " << perRequest.count() << " us\n";
  ::testing::Test::RecordProperty("threads_before", static_cast<int>(threadsBefore));
  ::testing::Test::RecordProperty("threads_after", static_cast<int>(threadsAfter));
  ::testing::Test::RecordProperty("rss_kb_before", static_cast<int>(rssBefore));
  ::testing::Test::RecordProperty("rss_kb_after", static_cast<int>(rssAfter));

  // Idle connections pin no threads: besides the fixed I/O threads there
  // are only pooled workers, at most the idle reserve of 4 (plus the one
  // blocked in the slow handler).
  EXPECT_LE(threadsAfter, threadsBefore + 4);
  EXPECT_LE(threadsWhileBlocked, threadsBefore + 5);

  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace quorle::http
