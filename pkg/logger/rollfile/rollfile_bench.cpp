// Write throughput of the rotating log file against plain write(2) on an
// O_APPEND file: the component should add little beyond its lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pkg/logger/rollfile/rollfile.h"

namespace {

namespace rollfile = quorle::logger::rollfile;

const std::string kLine =
    "2024-03-05 14:07:09.123 [INF] (connect libvirt success) uri=/var/run/libvirt/libvirt-sock\n";
// Both benchmarks share this limit, so truncation and rotation come equally often: kLine is 90
// bytes, so 93206 lines fit in 8 MiB (8388608 bytes).
constexpr int64_t kLimitMb = 8;

std::string benchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rollfile_benchXXXXXX").string();
  // mkdtemp writes its random suffix into tmpl itself, so the string returned is the directory's
  // real name.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_RawWrite(benchmark::State& state) {
  const std::string dir = benchDir();
  const std::string path = dir + "/raw.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int64_t size = 0;
  for (auto _ : state) {
    if (size + static_cast<int64_t>(kLine.size()) > kLimitMb * rollfile::megabyte) {
      // Stands in for the rotation, as rarely.
      if (::ftruncate(fd, 0) != 0) std::abort();
      // With O_APPEND the next write lands at the new end, offset 0, so the count is all that has
      // to start again.
      size = 0;
    }
    ssize_t n = ::write(fd, kLine.data(), kLine.size());
    benchmark::DoNotOptimize(n);
    size += n;
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_RawWrite);

void BM_RollfileWrite(benchmark::State& state) {
  const std::string dir = benchDir();
  {
    // The inner block destroys the logger, and with it the cleanup worker, before the directory is
    // removed.
    rollfile::Logger l;
    l.Filename = dir + "/quorle-exporter.log";
    l.MaxSize = kLimitMb;
    l.MaxBackups = 1;
    for (auto _ : state) {
      auto r = l.Write(kLine);
      benchmark::DoNotOptimize(r.n);
    }
    // Cleanup still pending is waited for after the timed loop.
    l.DrainMill();
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
}
BENCHMARK(BM_RollfileWrite);

}  // namespace

BENCHMARK_MAIN();
