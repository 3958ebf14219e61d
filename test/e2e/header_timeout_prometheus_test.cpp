// A real Prometheus against the server's request time limit: with a scrape
// interval above the limit, every idle keep-alive connection is closed by
// the server between two scrapes. Prometheus must notice and open a new one
// without a failed scrape. The limit is shortened to 300 ms against an
// interval of 1 s (the service runs 60 s; operators scrape every 15 s to a
// few minutes), so the test takes seconds rather than many minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/metrics/handler.h"
#include "test/e2e/e2e.h"

namespace quorle::e2e {
namespace {

// The value of a one-sample instant query, as text ("" if there is none).
std::string queryValue(int promPort, const std::string& escapedQuery) {
  auto resp = Get(promPort, "/api/v1/query?query=" + escapedQuery);
  if (!resp || resp->status != 200) return "";
  const std::string& b = resp->body;
  size_t at = b.find("\"value\":[");
  if (at == std::string::npos) return "";
  size_t open = b.find(",\"", at);
  size_t close = b.find("\"]", open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return b.substr(open + 2, close - open - 2);
}

TEST(HeaderTimeoutPrometheusTest, ScrapeIntervalAboveTheLimitLosesNoScrape) {
  metrics::Registry registry;
  auto scrapes = metrics::InstrumentMetricHandler(registry, metrics::HandlerFor(registry, {}));
  ASSERT_TRUE(scrapes) << scrapes.error().message();
  std::mutex mu;
  std::set<std::string> peers;  // one per connection Prometheus opened
  int served = 0;
  http::ServerOptions options;
  options.RequestTimeout = std::chrono::milliseconds(300);
  http::Server server(
      "127.0.0.1:0",
      [&](http::ResponseWriter& w, const http::Request& r) {
        {
          std::lock_guard lock(mu);
          peers.insert(r.RemoteAddr);
          ++served;
        }
        scrapes.value()(w, r);
      },
      options);
  ASSERT_FALSE(server.Listen());
  std::thread serving([&] { server.Serve(); });
  struct Stop {
    http::Server& s;
    std::thread& t;
    ~Stop() {
      s.Shutdown();
      t.join();
    }
  } stop{server, serving};

  RunDir prom;
  std::string config = prom.Path() + "/prom.yml";
  std::ofstream(config) << "global: {scrape_interval: 1s, scrape_timeout: 800ms}\n"
                        << "scrape_configs: [{job_name: probe, static_configs: [{targets: ['127.0.0.1:"
                        << server.Port() << "']}]}]\n";
  int promPort = FreePort();
  auto prometheus = Process::Start("/usr/bin/prometheus",
                                   {"--config.file=" + config, "--storage.tsdb.path=" + prom.Path() + "/tsdb",
                                    "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                                   prom.Path());
  ASSERT_TRUE(prometheus) << prometheus.error().message();

  constexpr int kScrapes = 7;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  const auto servedSoFar = [&] {
    std::lock_guard lock(mu);
    return served;
  };
  Eventually([&] { return servedSoFar() >= kScrapes || !prometheus.value()->Running(); },
             deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(250));
  ASSERT_TRUE(prometheus.value()->Running()) << prometheus.value()->Stderr().substr(0, 4000);
  ASSERT_GE(servedSoFar(), kScrapes) << "Prometheus scraped " << servedSoFar() << " times";
  // up{job="probe"} over the whole run: never 0, once per scrape served
  // (awaited: the last scrape served may not be stored yet).
  std::string minUp, countUp;
  ASSERT_TRUE(Eventually(
      [&] {
        minUp = queryValue(promPort, "min_over_time(up%7Bjob%3D%22probe%22%7D%5B5m%5D)");
        countUp = queryValue(promPort, "count_over_time(up%7Bjob%3D%22probe%22%7D%5B5m%5D)");
        return countUp == std::to_string(servedSoFar());
      },
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)))
      << "samples of up: " << countUp;
  prometheus.value()->Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(minUp, "1") << "a scrape failed";
  EXPECT_EQ(countUp, std::to_string(served));
  // The server did close the idle connections: the scrapes came on
  // connections of their own.
  EXPECT_GE(static_cast<int>(peers.size()), served - 1);
  std::cout << "Prometheus, interval 1 s against a request limit of 300 ms: " << served << " scrapes on "
            << peers.size() << " connections; min(up) " << minUp << ", samples of up " << countUp << "\n";
}

}  // namespace
}  // namespace quorle::e2e
