// Cost of the process logger: rendering a line (with the heap allocations
// it makes, counted through a replaced global operator new), and lines per
// second through Log into the rotating log file next to raw write(2) calls
// of the same bytes into a file in the same directory.
//
//   logger_bench [--benchmark_filter=...]
//
// BM_FileVsRawInterleaved reports the file-logging rate as a fraction of
// the raw write rate (ratio_wall, and ratio_cpu in thread CPU time).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/logger/logger.h"
#include "pkg/logger/rollfile/rollfile.h"

// ---------------------------------------------------------------------------
// Every heap allocation of the process is counted. The replacements pair
// malloc with free; GCC, seeing a delete expression end in free, would
// otherwise take them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using quorle::io::WriteResult;
using quorle::io::Writer;
namespace logger = quorle::logger;
namespace rollfile = quorle::logger::rollfile;

// Takes every line and keeps only its length, so that rendering is all that
// is measured.
class NullWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override {
    bytes += p.size();
    return {p.size(), {}};
  }
  uint64_t bytes = 0;
};

const std::string kUri = "/var/run/libvirt/libvirt-sock";
const std::string kDriver = "qemu:///system";
const std::string kHost = "hv01.example.net";

void logConnect(logger::Logger& l) {
  l.Info().Str("uri", kUri).Str("driver", kDriver).Str("host", kHost).Msg("connect libvirt success");
}

const quorle::errors::Error kQuotedError =
    quorle::errors::Error::New("Verbindung zur Domäne „web-01“ abgebrochen: Zeitüberschreitung");

void logQuoted(logger::Logger& l) { l.Error().Err(kQuotedError).Msg("get domains interfaces states failed"); }

// The "connect libvirt success" line as the logger renders it now.
std::string connectLine() {
  class Capture : public Writer {
   public:
    WriteResult Write(std::string_view p) override {
      line.assign(p);
      return {p.size(), {}};
    }
    std::string line;
  } capture;
  auto l = logger::newLogger(capture);
  logConnect(*l);
  return capture.line;
}

// Runs `logOne` per iteration and reports allocations per line.
template <typename F>
void runLines(benchmark::State& state, F logOne) {
  logOne();  // warm the per-thread buffers
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) logOne();
  const uint64_t after = allocations.load(std::memory_order_relaxed);
  state.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_RenderConnectLine(benchmark::State& state) {
  NullWriter out;
  auto l = logger::newLogger(out);
  runLines(state, [&] { logConnect(*l); });
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes));
}
BENCHMARK(BM_RenderConnectLine);

void BM_RenderQuotedNonAsciiLine(benchmark::State& state) {
  NullWriter out;
  auto l = logger::newLogger(out);
  runLines(state, [&] { logQuoted(*l); });
  state.SetBytesProcessed(static_cast<int64_t>(out.bytes));
}
BENCHMARK(BM_RenderQuotedNonAsciiLine);

// A directory of its own for the file benchmarks, removed afterwards.
struct ScratchDir {
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    path = fs::path(tmp && *tmp ? tmp : "/tmp") / ("logger_bench_" + std::to_string(getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

// Log over the rotating file, with the service's settings except the backup
// count, kept small so the run does not fill the disk. The previous Log is
// put back, and the cleanup worker drained, when it goes.
class ServiceLog {
 public:
  explicit ServiceLog(const fs::path& dir) {
    file_.Filename = (dir / "quorle-exporter.log").string();
    file_.MaxSize = 10;
    file_.MaxBackups = 2;
    file_.MaxAge = 30;
    logger_ = logger::newLogger(file_);
    logger::Log = logger_.get();
  }
  ~ServiceLog() {
    logger::Log = saved_;
    file_.DrainMill();
  }
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

 private:
  rollfile::Logger file_;
  std::unique_ptr<logger::Logger> logger_;
  logger::Logger* saved_ = logger::Log;
};

// The floor: one write(2) per line of the same bytes into an appending file,
// emptied whenever it reaches the same 10 MB limit as the log.
class RawFile {
 public:
  explicit RawFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~RawFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  // What failed, or nullptr.
  const char* Write(const std::string& line) {
    if (size_ + static_cast<int64_t>(line.size()) > limit_) {
      if (::ftruncate(fd_, 0) != 0) return "ftruncate failed";
      size_ = 0;
    }
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) return "write failed";
    size_ += n;
    return nullptr;
  }

 private:
  const int64_t limit_ = 10 * rollfile::megabyte;
  int fd_;
  int64_t size_ = 0;
};

// End to end: Log into the rotating file.
void BM_LogToRotatingFile(benchmark::State& state) {
  ScratchDir dir;
  {
    ServiceLog log(dir.path);
    runLines(state, [&] { logConnect(*logger::Log); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * connectLine().size()));
}
BENCHMARK(BM_LogToRotatingFile)->UseRealTime();

void BM_RawWriteSameBytes(benchmark::State& state) {
  ScratchDir dir;
  const std::string line = connectLine();
  RawFile raw(dir.path / "raw.log");
  if (!raw.ok()) {
    state.SkipWithError("cannot open the raw file");
    return;
  }
  for (auto _ : state) {
    if (const char* err = raw.Write(line)) state.SkipWithError(err);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RawWriteSameBytes)->UseRealTime();

// Both of the above in one loop, alternating batches of lines, so that the
// load of the machine weighs on both alike: the rate of logging through Log
// into the rotating file as a fraction of raw write(2) of the same bytes.
void BM_FileVsRawInterleaved(benchmark::State& state) {
  constexpr int kBatch = 256;
  ScratchDir dir;
  const std::string line = connectLine();
  ServiceLog log(dir.path);
  RawFile rawFile(dir.path / "raw.log");
  if (!rawFile.ok()) {
    state.SkipWithError("cannot open the raw file");
    return;
  }

  struct Spent {
    double wall = 0;
    double cpu = 0;
  };
  const auto measure = [](Spent& spent, auto&& work) {
    timespec c0, c1;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto w0 = std::chrono::steady_clock::now();
    work();
    const auto w1 = std::chrono::steady_clock::now();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    spent.wall += std::chrono::duration<double>(w1 - w0).count();
    spent.cpu += static_cast<double>(c1.tv_sec - c0.tv_sec) + 1e-9 * static_cast<double>(c1.tv_nsec - c0.tv_nsec);
  };
  const auto logBatch = [&] {
    for (int i = 0; i < kBatch; ++i) logConnect(*logger::Log);
  };
  const auto rawBatch = [&] {
    for (int i = 0; i < kBatch; ++i) {
      if (const char* err = rawFile.Write(line)) state.SkipWithError(err);
    }
  };

  Spent logged, raw;
  bool logFirst = true;
  for (auto _ : state) {
    if (logFirst) {
      measure(logged, logBatch);
      measure(raw, rawBatch);
    } else {
      measure(raw, rawBatch);
      measure(logged, logBatch);
    }
    logFirst = !logFirst;
  }

  const double lines = static_cast<double>(state.iterations()) * kBatch;
  state.counters["log_lines_per_s"] = benchmark::Counter(lines / logged.wall);
  state.counters["raw_lines_per_s"] = benchmark::Counter(lines / raw.wall);
  state.counters["ratio_wall"] = benchmark::Counter(raw.wall / logged.wall);
  state.counters["ratio_cpu"] = benchmark::Counter(raw.cpu / logged.cpu);
}
BENCHMARK(BM_FileVsRawInterleaved)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
