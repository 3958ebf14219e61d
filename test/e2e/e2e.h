// Helpers for the end-to-end tests: a run directory laid out like an
// installation, the exporter (or any program) as a child process, a small
// blocking HTTP client, and a reader of the text exposition format.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "test/support/eventually.h"
#include "test/support/text.h"

namespace quorle::e2e {

// The exporter binary under test (set by the build).
std::string ExporterPath();

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A fresh temporary directory with bin/, static/index.html and logs/: the
// exporter runs with bin/ as its working directory. Removed on destruction.
class RunDir {
 public:
  RunDir();
  ~RunDir();
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Bin() const { return path_ + "/bin"; }
  std::string LogFile() const { return path_ + "/logs/quorle-exporter.log"; }
  std::string Log() const { return ReadFile(LogFile()); }

 private:
  std::string path_;
};

// A child process with its standard output and error captured to files.
// Killed (SIGKILL) and reaped by pid on destruction if still running.
class Process {
  struct Private {};  // only Start makes a Process

 public:
  static errors::Result<std::unique_ptr<Process>> Start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& workDir);
  Process(Private, pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the exit; the exit status, or 128+signal. nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Sends SIGTERM and waits (SIGKILL after 10 s).
  void Stop();
  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }

 private:
  pid_t pid_;
  std::string dir_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A steady-clock duration in seconds, as the tests print and compare timings.
inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};
// One request on a fresh connection ("Connection: close"), made and read by
// the HTTP test client (platform/http/testing/client.h).
errors::Result<Response> Get(int port, const std::string& target,
                             const std::map<std::string, std::string>& headers = {});

// Waits until `port` answers a request (or `proc` ended, or the deadline).
errors::Error WaitServing(int port, Process& proc, std::chrono::milliseconds timeout);

// One sample of the text exposition format.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};
struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name -> "counter"/"gauge"
  std::map<std::string, std::string> helps;
  std::vector<const Sample*> Of(const std::string& name) const;
};
errors::Result<Exposition> ParseText(const std::string& text);

// The host's name as the exporter reports it.
std::string HostName();

// Awaiting a condition (test/support/eventually.h).
using testsupport::Eventually;

// Runs a shell command; its standard output, or an error with its status.
errors::Result<std::string> Shell(const std::string& command);

// "/proc/<pid>/status" field (e.g. "VmRSS", "Threads"), as a number.
long ProcStatus(pid_t pid, const std::string& field);

// The resident memory (kB) of `pid` once it stops growing: read every
// 500 ms until a reading is no larger than the one before, at most 40 times
// (20 s). How a test or benchmark knows the process has taken in what its
// clients sent.
long SettledRss(pid_t pid);

// How often `part` occurs in `text` (test/support/text.h).
using testsupport::Count;

}  // namespace quorle::e2e

namespace quorle::e2e {

// The exporter running in a fresh RunDir on 127.0.0.1:<free port>, started
// with -libvirt.uri=socket -libvirt.driver=driver and `extraArgs`.
// How Exporter::Start runs it, beyond the daemon's socket and driver.
struct ExporterLaunch {
  std::vector<std::string> extraArgs = {};
  std::string program = "";  // the binary; "" for ExporterPath()
  // Whether the exporter on `port` serves (a TLS or authenticated one needs
  // its own probe); unset: a plain GET / is answered. Awaited up to 20 s.
  std::function<bool(int port)> serving = nullptr;
};

class Exporter {
  struct Private {};  // only Start makes an Exporter

 public:
  explicit Exporter(Private) {}
  static errors::Result<std::unique_ptr<Exporter>> Start(const std::string& socket,
                                                          const std::string& driver,
                                                          const std::vector<std::string>& extraArgs = {});
  static errors::Result<std::unique_ptr<Exporter>> Start(const std::string& socket, const std::string& driver,
                                                          const ExporterLaunch& launch);
  int Port() const { return port_; }
  Process& Proc() { return *proc_; }
  const RunDir& Dir() const { return dir_; }
  errors::Result<Response> Get(const std::string& target,
                               const std::map<std::string, std::string>& headers = {}) const {
    return e2e::Get(port_, target, headers);
  }

 private:
  RunDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace quorle::e2e
