// Basic authentication under a password-guessing client: the running
// exporter with a web configuration of one user (a bcrypt hash of cost 10,
// as htpasswd -B makes by default) against a private libvirt daemon of 200
// running domains with two interfaces each. The allow-list is 127.0.0.1
// and 127.0.0.2; the scraper measured is 127.0.0.1 with the right password
// on keep-alive connections, as Prometheus scrapes.
//   - BM_ScrapeQuiet: the scraper alone.
//   - BM_ScrapeWhileWrongPasswords: 127.0.0.2 sends 100 wrong passwords a
//     second (10 keep-alive connections, one every 100 ms each) meanwhile;
//     also counted: its answers by status, and the exporter's CPU time per
//     second of the run.
// A scrape that fails or takes longer than 10 s counts as failed.
// QUORLE_BENCH_EXPORTER, if set, is the exporter binary to run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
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
  std::string out(4 * ((userPass.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(userPass.data()), static_cast<int>(userPass.size()));
  out.resize(static_cast<size_t>(n));
  return "Authorization: Basic " + out + "\r\n";
}

struct Setup {
  std::unique_ptr<testsupport::TestDaemon> daemon;
  std::string driver;
  std::string webConfig;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto t = testsupport::TestDaemon::Start();
    if (!t) die(t.error().message());
    s.daemon = std::move(t).value();
    auto topo = s.daemon->WriteFile("node.xml", testsupport::TopologyXML({kDomains, kInterfaces, 0}));
    if (!topo) die(topo.error().message());
    s.driver = testsupport::TestDaemon::DriverURI(topo.value());
    auto hash = e2e::Shell("htpasswd -nbB -C 10 prometheus s3cret | cut -d: -f2 | tr -d '\\n'");
    if (!hash) die(hash.error().message());
    auto path = s.daemon->WriteFile("web.yml", "basic_auth_users:\n  prometheus: " + hash.value() + "\n");
    if (!path) die(path.error().message());
    s.webConfig = path.value();
    return s;
  }();
  return s;
}

struct Running {
  e2e::RunDir dir;
  int port = 0;
  std::unique_ptr<e2e::Process> proc;
  // User and system CPU time of the process so far, in seconds.
  double CPU() const {
    std::istringstream in(e2e::ReadFile("/proc/" + std::to_string(proc->Pid()) + "/stat"));
    std::string field;
    std::vector<std::string> f;
    while (in >> field) f.push_back(field);
    if (f.size() < 15) return -1;
    return (std::stod(f[13]) + std::stod(f[14])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

std::unique_ptr<Running> startExporter() {
  auto r = std::make_unique<Running>();
  r->port = e2e::FreePort();
  const char* other = std::getenv("QUORLE_BENCH_EXPORTER");
  auto proc = e2e::Process::Start(other && *other ? other : e2e::ExporterPath(),
                                  {"-web.listen-address=127.0.0.1:" + std::to_string(r->port),
                                   "-libvirt.uri=" + setup().daemon->SocketPath(), "-libvirt.driver=" + setup().driver,
                                   "-allow.host=127.0.0.1,127.0.0.2", "-web.config.file=" + setup().webConfig},
                                  r->dir.Bin());
  if (!proc) die(proc.error().message());
  r->proc = std::move(proc).value();
  if (auto err = e2e::WaitServing(r->port, *r->proc, std::chrono::seconds(20))) die(err.message());
  return r;
}

// kScrapes scrapes on one keep-alive connection: their latencies.
void measureScrapes(benchmark::State& state, int port) {
  auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
  if (!conn) die(conn.error().message());
  conn.value()->SetReadTimeout(std::chrono::seconds(10));
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n" + authorization("prometheus:s3cret") + "\r\n";
  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < kScrapes; ++i) {
    const auto t0 = Clock::now();
    auto resp = conn.value()->Send(request) ? errors::Result<http::testing::ClientResponse>(errors::Error::New("send"))
                                            : conn.value()->ReadResponse();
    if (!resp || resp->Status != 200) {
      ++failed;
      auto again = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
      if (again) conn = std::move(again);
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
  for (auto _ : state) {
    auto r = startExporter();
    const double cpu0 = r->CPU();
    const auto t0 = Clock::now();
    measureScrapes(state, r->port);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["exporter_cpu_per_s"] = (r->CPU() - cpu0) / secs;
  }
}
BENCHMARK(BM_ScrapeQuiet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScrapeWhileWrongPasswords(benchmark::State& state) {
  for (auto _ : state) {
    auto r = startExporter();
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
          if (!conn) {
            auto d = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(r->port), "127.0.0.2");
            if (!d) continue;
            conn = std::move(d).value();
            conn->SetReadTimeout(std::chrono::seconds(10));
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
    const double cpu0 = r->CPU();
    const auto t0 = Clock::now();
    measureScrapes(state, r->port);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["exporter_cpu_per_s"] = (r->CPU() - cpu0) / secs;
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
BENCHMARK(BM_ScrapeWhileWrongPasswords)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
