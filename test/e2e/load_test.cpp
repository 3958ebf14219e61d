// The built exporter under connection load and with a slow daemon (the
// in-process fake daemon): idle keep-alive connections must not starve
// scrapes or the index page, and a scrape waiting on the daemon must not hold
// up the index page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "platform/libvirtrpc/testing/fake_daemon.h"
#include "test/e2e/e2e.h"

namespace quorle::e2e {
namespace {

namespace fake = libvirtrpc::testing;

// An open client connection that has had one keep-alive request answered.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    // Read the head and the Content-Length body; the connection stays open.
    std::string got;
    char buf[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + len) break;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ok_ = got.rfind("HTTP/1.1 200", 0) == 0;
  }
  ~IdleConnection() { close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool Ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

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
  std::vector<std::unique_ptr<IdleConnection>> idle;
  int answered = 0;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<IdleConnection>(exp.value()->Port()));
    answered += idle.back()->Ok();
  }
  EXPECT_EQ(answered, kIdle);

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
  // The server still holds every idle connection open.
  EXPECT_GE(openFds(pid), kIdle);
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
