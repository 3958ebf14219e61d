// Basic authentication under a password-guessing client: the running
// exporter with a web configuration of one user (a bcrypt hash of cost 10,
// as htpasswd -B makes by default) against a private libvirt daemon of 200
// running domains with two interfaces each. The allow-list is 127.0.0.1
// and 127.0.0.2; the scraper measured is 127.0.0.1 with the right password
// on keep-alive connections, as Prometheus scrapes. Each benchmark runs
// over plain HTTP (argument 0) and over HTTPS (argument 1: a P-256
// certificate made at start, TLS 1.3).
//   - BM_ScrapeQuiet: the scraper alone.
//   - BM_ScrapeWhileWrongPasswords: 127.0.0.2 sends 100 wrong passwords a
//     second (10 keep-alive connections, one every 100 ms each) meanwhile;
//     also counted: its answers by status, and the exporter's CPU time per
//     second of the run.
// A scrape that fails or takes longer than 10 s counts as failed.
// QUORLE_BENCH_EXPORTER, if set, is the exporter binary to run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"
#include "platform/webconfig/testing/certs.h"
#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace {

using namespace quorle;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 200;
constexpr int kInterfaces = 2;
constexpr int kScrapes = 40;
constexpr int kGuessesPerSecond = 100;
constexpr int kGuessConnections = 10;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "auth_bench: " << what << std::endl;
  std::exit(1);
}

std::string authorization(const std::string& userPass) {
  return "Authorization: " + webconfig::testing::BasicCredentials(userPass) + "\r\n";
}

struct Setup {
  std::unique_ptr<testsupport::TestDaemon> daemon;
  std::string driver;
  std::string webConfig;       // basic authentication only
  std::string webConfigTLS;    // and TLS
  std::unique_ptr<webconfig::testing::CertDir> certs;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto t = testsupport::TestDaemon::StartServing(testsupport::TopologyXML({kDomains, kInterfaces, 0}));
    if (!t) die(t.error().message());
    s.daemon = std::move(t.value().daemon);
    s.driver = t.value().topology.driver;
    auto hash = e2e::Shell("htpasswd -nbB -C 10 prometheus s3cret | cut -d: -f2 | tr -d '\\n'");
    if (!hash) die(hash.error().message());
    auto path = s.daemon->WriteFile("web.yml", "basic_auth_users:\n  prometheus: " + hash.value() + "\n");
    if (!path) die(path.error().message());
    s.webConfig = path.value();
    s.certs = std::make_unique<webconfig::testing::CertDir>();
    if (auto err = s.certs->MakeCA("ca")) die(err.message());
    if (auto err = s.certs->MakeCert("server", "ca", "localhost", {"IP:127.0.0.1"})) die(err.message());
    s.webConfigTLS = s.certs->Write("web.yml", "tls_server_config:\n  cert_file: " + s.certs->File("server.crt") +
                                                   "\n  key_file: " + s.certs->File("server.key") +
                                                   "\nbasic_auth_users:\n  prometheus: " + hash.value() + "\n");
    return s;
  }();
  return s;
}

// User and system CPU time of the exporter so far, in seconds.
double cpu(e2e::Exporter& e) {
  std::istringstream in(e2e::ReadFile("/proc/" + std::to_string(e.Proc().Pid()) + "/stat"));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  if (f.size() < 15) return -1;
  return (std::stod(f[13]) + std::stod(f[14])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A keep-alive connection from `local`, over TLS if `tls`.
std::unique_ptr<http::testing::Conn> dial(int port, bool tls, const std::string& local = "") {
  auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port), local);
  if (!conn) return nullptr;
  conn.value()->SetReadTimeout(std::chrono::seconds(10));
  if (tls && conn.value()->StartTLS()) return nullptr;
  return std::move(conn).value();
}

std::unique_ptr<e2e::Exporter> startExporter(bool tls) {
  const char* other = std::getenv("QUORLE_BENCH_EXPORTER");
  auto e = e2e::Exporter::Start(
      setup().daemon->SocketPath(), setup().driver,
      e2e::ExporterLaunch{.extraArgs = {"-allow.host=127.0.0.1,127.0.0.2",
                                          "-web.config.file=" + (tls ? setup().webConfigTLS : setup().webConfig)},
                          .program = other ? other : "",
                          .serving = [tls](int port) { return dial(port, tls) != nullptr; }});
  if (!e) die("the exporter did not start: " + e.error().message());
  return std::move(e).value();
}

// kScrapes scrapes on one keep-alive connection: their latencies.
void measureScrapes(benchmark::State& state, int port, bool tls) {
  auto conn = dial(port, tls);
  if (!conn) die("cannot connect");
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n" + authorization("prometheus:s3cret") + "\r\n";
  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < kScrapes; ++i) {
    const auto t0 = Clock::now();
    auto resp = conn->Send(request) ? errors::Result<http::testing::ClientResponse>(errors::Error::New("send"))
                                    : conn->ReadResponse();
    if (!resp || resp->Status != 200) {
      ++failed;
      if (auto again = dial(port, tls)) conn = std::move(again);
      continue;
    }
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  state.counters["scrape_ms_median"] = took.empty() ? -1 : took[took.size() / 2];
  state.counters["scrape_ms_p90"] = took.empty() ? -1 : took[took.size() * 9 / 10];
  state.counters["scrape_ms_max"] = took.empty() ? -1 : took.back();
  state.counters["scrape_failures"] = failed;
}

void BM_ScrapeQuiet(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  for (auto _ : state) {
    auto r = startExporter(tls);
    const double cpu0 = cpu(*r);
    const auto t0 = Clock::now();
    measureScrapes(state, r->Port(), tls);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["exporter_cpu_per_s"] = (cpu(*r) - cpu0) / secs;
  }
}
BENCHMARK(BM_ScrapeQuiet)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScrapeWhileWrongPasswords(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  for (auto _ : state) {
    auto r = startExporter(tls);
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> answers;  // status -> count; 0: no answer
    std::vector<std::jthread> guessers;
    const auto period = std::chrono::microseconds(1'000'000 * kGuessConnections / kGuessesPerSecond);
    for (int c = 0; c < kGuessConnections; ++c) {
      guessers.emplace_back([&, c] {
        std::unique_ptr<http::testing::Conn> conn;
        auto next = Clock::now() + period * c / kGuessConnections;
        for (int i = 0; !stop.load(); ++i) {
          std::this_thread::sleep_until(next);
          next += period;
          if (!conn && !(conn = dial(r->Port(), tls, "127.0.0.2"))) {
            std::lock_guard<std::mutex> lock(mu);
            ++answers[0];
            continue;
          }
          const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                                  authorization("prometheus:guess-" + std::to_string(c) + "-" + std::to_string(i)) +
                                  "\r\n";
          int status = 0;
          if (!conn->Send(req)) {
            auto resp = conn->ReadResponse();
            if (resp) status = resp->Status;
          }
          if (status == 0) conn.reset();
          std::lock_guard<std::mutex> lock(mu);
          ++answers[status];
        }
      });
    }
    const double cpu0 = cpu(*r);
    const auto t0 = Clock::now();
    measureScrapes(state, r->Port(), tls);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["exporter_cpu_per_s"] = (cpu(*r) - cpu0) / secs;
    stop = true;
    guessers.clear();
    std::lock_guard<std::mutex> lock(mu);
    int total = 0;
    for (const auto& [status, n] : answers) {
      state.counters["guesses_" + std::to_string(status)] = n;
      total += n;
    }
    state.counters["guesses_per_s"] = total / secs;
  }
}
BENCHMARK(BM_ScrapeWhileWrongPasswords)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
