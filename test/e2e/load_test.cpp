// The built exporter under connection load and with a slow daemon (the
// in-process fake daemon): idle keep-alive connections must not starve
// scrapes or the index page, and a scrape waiting on the daemon must not hold
// up the index page.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "platform/http/testing/client.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"
#include "test/e2e/e2e.h"

namespace quorle::e2e {
namespace {

namespace fake = libvirtrpc::testing;

// An open client connection that has had one keep-alive request answered.
errors::Result<std::unique_ptr<http::testing::Conn>> idleConnection(int port) {
  auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
  if (!conn) return conn.error();
  conn.value()->SetReadTimeout(std::chrono::seconds(10));
  if (auto err = conn.value()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return err;
  auto resp = conn.value()->ReadResponse();
  if (!resp) return resp.error();
  if (resp->Status != 200) return errors::Errorf("status %d", resp->Status);
  return std::move(conn).value();
}

long openFds(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 7}}})});
  }
  fake::FakeDaemon daemon_;  // outlives the exporter below
};

TEST_F(LoadTest, ThousandIdleKeepAliveConnectionsDoNotStarveRequests) {
  auto exp = Exporter::Start(daemon_.SocketPath(), "test:///default");
  ASSERT_TRUE(exp) << exp.error().message();
  pid_t pid = exp.value()->Proc().Pid();
  long threadsBefore = ProcStatus(pid, "Threads"), rssBefore = ProcStatus(pid, "VmRSS");

  constexpr int kIdle = 1000;
  std::vector<std::unique_ptr<http::testing::Conn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto conn = idleConnection(exp.value()->Port());
    ASSERT_TRUE(conn) << "connection " << i << ": " << conn.error().message();
    idle.push_back(std::move(conn).value());
  }

  for (int i = 0; i < 5; ++i) {
    auto scrape = exp.value()->Get("/metrics");
    ASSERT_TRUE(scrape) << scrape.error().message();
    EXPECT_EQ(scrape->status, 200);
    EXPECT_NE(scrape->body.find("quorle_bridge_traffic_receive_bytes_total{DEVICE=\"vnet0\""), std::string::npos);
    auto index = exp.value()->Get("/");
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->status, 200);
  }
  long threadsLoaded = ProcStatus(pid, "Threads"), rssLoaded = ProcStatus(pid, "VmRSS");
  // One address may hold a quarter of the server's 2048 connections: the
  // server kept that many of the idle ones open and closed the longest idle
  // beyond them, and the scrapes above were served all the same.
  constexpr long kPerAddress = 2048 / 4;
  const long fds = openFds(pid);
  EXPECT_GE(fds, kPerAddress);
  EXPECT_LT(fds, kIdle) << "more idle connections from one address than its ceiling";
  idle.clear();
  auto after = exp.value()->Get("/metrics");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(exp.value()->Proc().Running());

  std::cout << "exporter threads: " << threadsBefore << " idle, " << threadsLoaded << " with " << kIdle
            << " open connections; RSS: " << rssBefore << " kB idle, " << rssLoaded << " kB loaded\n";
  RecordProperty("threads_before", static_cast<int>(threadsBefore));
  RecordProperty("threads_loaded", static_cast<int>(threadsLoaded));
  RecordProperty("rss_kb_before", static_cast<int>(rssBefore));
  RecordProperty("rss_kb_loaded", static_cast<int>(rssLoaded));
}

TEST_F(LoadTest, IndexPageAnswersWhileAScrapeWaitsOnTheDaemon) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  daemon_.Handle(libvirtrpc::kProcConnectListAllDomains, [&](const fake::Call& call) {
    released.wait();  // the daemon is busy until the test lets go
    return daemon_.ModelReply(call);
  });
  struct Releaser {
    std::promise<void>& p;
    bool done = false;
    void Release() {
      if (!done) p.set_value();
      done = true;
    }
    ~Releaser() { Release(); }
  } releaser{release};

  auto exp = Exporter::Start(daemon_.SocketPath(), "test:///default");
  ASSERT_TRUE(exp) << exp.error().message();
  auto scrape = std::async(std::launch::async, [&] { return exp.value()->Get("/metrics"); });
  ASSERT_TRUE(daemon_.WaitForCalls(libvirtrpc::kProcConnectListAllDomains, 1)) << "the scrape never reached the daemon";

  auto index = exp.value()->Get("/");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(scrape.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the scrape did not wait";

  releaser.Release();
  auto done = scrape.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("quorle_bridge_traffic_receive_bytes_total{"), std::string::npos);
}

}  // namespace
}  // namespace quorle::e2e
