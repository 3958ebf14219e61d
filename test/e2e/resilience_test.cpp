// The built exporter against hostile clients: connections that never finish
// their request header under a service manager's file limit, and a scraper
// that resets in the middle of a large page. (A daemon that stops answering
// while scrapers give up is in scrape_deadline_test.cpp.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"
#include "platform/libvirtrpc/testing/fake_daemon.h"
#include "test/e2e/e2e.h"
#include "test/e2e/file_limit.h"

namespace quorle::e2e {
namespace {

namespace fake = libvirtrpc::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {"", ""};
}

class ResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.SetDomains({fake::MakeDomain("vm1", {{"vnet0", "52:54:00:00:00:01", {.rx_bytes = 7}}})});
  }
  fake::FakeDaemon daemon_;  // outlives the exporter
};

// 1,100 connections that each send part of a request header and stop,
// some of them nearly a megabyte of it, under a soft limit of 1024 open
// files: the exporter raises its limit, an allowed scrape is still
// answered, and once they close the memory they held is given back. (That
// the server closes such connections itself once their request time is up
// is shown, with a short limit, by the hostile-client table of the HTTP
// server: rows UnfinishedHeader and UnfinishedLargeHeaders.)
TEST_F(ResilienceTest, UnfinishedHeadersUnderALowFileLimit) {
  constexpr int kConnections = 1100;
  constexpr int kLarge = 300;  // of them, this many send ~1 MB of header
  // This process holds the client end of every connection, and the
  // exporter, which raises its soft limit to the hard one, the other end:
  // both need that many descriptors and a few hundred of their own.
  constexpr rlim_t kDescriptors = kConnections + 400;
  RaisedFileLimit enough(kDescriptors);
  if (!enough.Failure().empty()) GTEST_SKIP() << enough.Failure();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1024;  // what a service manager gives; the child inherits it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto exp = Exporter::Start(daemon_.SocketPath(), "test:///default");
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(exp) << exp.error().message();
  const int port = exp.value()->Port();
  const pid_t pid = exp.value()->Proc().Pid();
  auto limits = openFileLimits(pid);
  EXPECT_EQ(limits.first, limits.second) << "the soft limit was not raised";

  ASSERT_TRUE(exp.value()->Get("/metrics"));
  const long rssStart = ProcStatus(pid, "VmRSS");

  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  const std::string pad(1000 * 1000, 'a');
  const auto opened = Clock::now();
  std::vector<std::unique_ptr<http::testing::Conn>> partial;
  for (int i = 0; i < kConnections; ++i) {
    auto s = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    ASSERT_FALSE(s.value()->Send(i < kLarge ? start + pad : start)) << i;
    partial.push_back(std::move(s).value());
  }
  const double sending = Seconds(Clock::now() - opened);
  // Held: the exporter has read what was sent once its memory stops growing.
  const long rssLoaded = SettledRss(pid);

  std::cout << "sent in " << sending << " s; RSS " << rssLoaded << " kB" << std::endl;
  const auto asked = Clock::now();
  auto scrape = exp.value()->Get("/metrics");
  const double scrapeTook = Seconds(Clock::now() - asked);
  ASSERT_TRUE(scrape) << scrape.error().message();
  std::cout << "scrape: status " << scrape->status << " after " << scrapeTook << " s" << std::endl;
  EXPECT_EQ(scrape->status, 200);
  // Not a speed goal (a loaded machine takes seconds): a scrape that found no
  // descriptor until the unfinished headers timed out (the request timeout,
  // a minute) would take that long.
  EXPECT_LT(scrapeTook, 30.0) << "the scrape waited for the unfinished headers to time out";

  // The clients give up; the exporter gives their memory back.
  const auto closing = Clock::now();
  partial.clear();
  long rssAfter = ProcStatus(pid, "VmRSS");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's allocator keeps freed memory in quarantine: no bound then.)
  Eventually(
      [&] {
        rssAfter = ProcStatus(pid, "VmRSS");
        return rssAfter <= rssStart + 40 * 1024;
      },
      20s - (Clock::now() - closing), 100ms);
  EXPECT_LE(rssAfter, rssStart + 40 * 1024) << "kB";
#endif
  const double releasedAfter = Seconds(Clock::now() - closing);
  EXPECT_TRUE(exp.value()->Proc().Running());

  std::cout << "unfinished headers: " << kConnections << " (" << kLarge << " of ~1 MB); open-file limit "
            << limits.first << "/" << limits.second << "; sent in " << sending << " s; scrape answered in "
            << scrapeTook << " s; RSS " << rssStart
            << " kB at start, " << rssLoaded << " kB loaded, " << rssAfter << " kB " << releasedAfter
            << " s after they closed\n";
  RecordProperty("rss_kb_start", static_cast<int>(rssStart));
  RecordProperty("rss_kb_loaded", static_cast<int>(rssLoaded));
  RecordProperty("rss_kb_after", static_cast<int>(rssAfter));
}

// A scraper that stops reading and resets while a page of some 9 MB is on
// its way (Prometheus giving up at its scrape timeout does this) leaves one
// error line with the socket's error in the exporter's log.
TEST_F(ResilienceTest, ClientResetMidPageLeavesOneErrorLine) {
  std::vector<fake::FakeDomain> domains;
  for (int d = 0; d < 950; ++d) {
    std::vector<fake::FakeNic> nics;
    for (int n = 0; n < 10; ++n) {
      char mac[32];
      std::snprintf(mac, sizeof mac, "52:54:00:%02x:%02x:%02x", d >> 8, d & 0xff, n);
      nics.push_back({"vnet" + std::to_string(d * 10 + n), mac, {.rx_bytes = 1234567890123}});
    }
    domains.push_back(fake::MakeDomain("instance-" + std::to_string(100000 + d), nics));
  }
  daemon_.SetDomains(std::move(domains));
  auto exp = Exporter::Start(daemon_.SocketPath(), "test:///default");
  ASSERT_TRUE(exp) << exp.error().message();

  // Stop reading mid-page, then reset.
  auto length = http::testing::GetAndResetAfterHead(static_cast<uint16_t>(exp.value()->Port()), "/metrics");
  ASSERT_TRUE(length) << length.error().message();
  EXPECT_GT(length.value(), 8u << 20);

  const std::string message = "(error encoding and sending metric family:)";
  std::string line;
  Eventually(
      [&] {
        std::istringstream log(exp.value()->Dir().Log());
        for (std::string l; std::getline(log, l);) {
          if (l.find(message) != std::string::npos) line = l;
        }
        return !line.empty();
      },
      20s, 100ms);
  ASSERT_FALSE(line.empty()) << exp.value()->Dir().Log();
  EXPECT_TRUE(line.find(" [ERR] (error encoding and sending metric family:) error=\"Connection reset by peer\"") !=
                  std::string::npos ||
              line.find(" [ERR] (error encoding and sending metric family:) error=\"Broken pipe\"") !=
                  std::string::npos)
      << line;
  // One line, and the exporter serves on.
  auto again = exp.value()->Get("/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Count(exp.value()->Dir().Log(), message), 1u);
  std::cout << "page of " << length.value() << " bytes, reset after its head; log line: " << line << "\n";
}

}  // namespace
}  // namespace quorle::e2e
