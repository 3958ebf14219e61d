// CPU per scrape over TLS against plain HTTP, as Prometheus scrapes: one
// keep-alive connection, a GET of a text page per iteration. The server runs
// in a child process, so its CPU (user + system, from /proc) is measured
// apart from the client's: server_cpu_us is the server's CPU per scrape.
//   BM_Scrape/<page KiB>/<tls>: the same connection for every scrape.
//   BM_ScrapeNewConnection/<page KiB>/<tls>: a connection (and a handshake)
//   per scrape, what a client without keep-alive costs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/http/http.h"
#include "platform/http/testing/client.h"
#include "platform/http/testing/tls.h"

namespace {

using namespace quorle;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "tls_bench: " << what << std::endl;
  std::exit(1);
}

// A page like the exporter's: lines of metric text.
std::string Page(size_t bytes) {
  std::string page;
  for (int i = 0; page.size() < bytes; ++i) {
    page += "quorle_interface_receive_bytes_total{domain=\"vm-" + std::to_string(i % 997) +
            "\",target_device=\"vnet" + std::to_string(i) + "\"} " + std::to_string(i * 7919) + "\n";
  }
  page.resize(bytes);
  return page;
}

// A server serving one page in a child process; killed on destruction.
class Child {
 public:
  Child(size_t pageBytes, bool tls) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string page = Page(pageBytes);
      http::ServerOptions options;
      if (tls) {
        auto ctx = http::testing::NewServerTLS();
        if (!ctx) die(ctx.error().message());
        options.TLS = [ctx = ctx.value()] { return ctx; };
      }
      http::Server server(
          "127.0.0.1:0",
          [&page](http::ResponseWriter& w, const http::Request&) {
            w.Header().Set("Content-Type", "text/plain; version=0.0.4");
            w.Write(page);
          },
          options);
      if (server.Listen()) ::_exit(1);
      uint16_t port = server.Port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      ::close(fds[1]);
      server.Serve();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) die("the server did not start");
    ::close(fds[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  uint16_t Port() const { return port_; }
  // The child's CPU so far, in microseconds (user + system).
  double CpuMicros() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<http::testing::Conn> Dial(uint16_t port, bool tls) {
  auto c = http::testing::Conn::Dial("127.0.0.1", port);
  if (!c) die(c.error().message());
  if (tls) {
    if (auto err = (*c)->StartTLS()) die(err.message());
  }
  return std::move(c.value());
}

void Scrape(http::testing::Conn& c, size_t pageBytes) {
  if (auto err = c.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n")) die(err.message());
  auto resp = c.ReadResponse();
  if (!resp || resp->Body.size() != pageBytes) die("short scrape");
}

void BM_Scrape(benchmark::State& state) {
  const size_t pageBytes = static_cast<size_t>(state.range(0)) << 10;
  const bool tls = state.range(1) != 0;
  Child server(pageBytes, tls);
  auto c = Dial(server.Port(), tls);
  Scrape(*c, pageBytes);  // the handshake and first scrape are not measured
  const double before = server.CpuMicros();
  for (auto _ : state) Scrape(*c, pageBytes);
  state.counters["server_cpu_us"] = (server.CpuMicros() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pageBytes));
}
BENCHMARK(BM_Scrape)->ArgsProduct({{64, 1024, 6144}, {0, 1}})->ArgNames({"kib", "tls"})->UseRealTime();

void BM_ScrapeNewConnection(benchmark::State& state) {
  const size_t pageBytes = static_cast<size_t>(state.range(0)) << 10;
  const bool tls = state.range(1) != 0;
  Child server(pageBytes, tls);
  const double before = server.CpuMicros();
  for (auto _ : state) {
    auto c = Dial(server.Port(), tls);
    Scrape(*c, pageBytes);
  }
  state.counters["server_cpu_us"] = (server.CpuMicros() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScrapeNewConnection)->ArgsProduct({{64}, {0, 1}})->ArgNames({"kib", "tls"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
