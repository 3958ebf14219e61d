/*
 * Gives the end-to-end tests their surroundings: temporary directories, child processes, HTTP
 * requests, a parser for the text exposition, and readings from /proc. Exporter::Start ties most
 * of it together: it picks a port, launches the binary through Process::Start inside its own
 * RunDir, and polls until a probe succeeds, the child dies or the limit passes. The exit status
 * kept in Process is the shared state behind Wait, Running, Stop and the destructor, because a
 * child can be reaped only once. Failures a test may want to report come back as errors::Result or
 * errors::Error, while a missing temporary directory or port aborts the test program.
 */
#include "test/e2e/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/testing/client.h"

namespace quorle::e2e {
namespace fs = std::filesystem;
using errors::Errorf;

std::string ExporterPath() { return QUORLE_EXPORTER_PATH; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// mkdtemp overwrites the six X characters in place, so the template has to be a writable string;
// the result is a path such as /tmp/quorle-run-a1B2c3.
std::string makeTempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// The page is taken from the source tree named by QUORLE_SOURCE_DIR, or from the current directory
// when that is unset. If it is unreadable or empty, a minimal page with the same kind of template
// field is written, so static/index.html exists either way.
RunDir::RunDir() : path_(makeTempDir("quorle-run-")) {
  fs::create_directories(Bin());
  fs::create_directories(path_ + "/static");
  fs::create_directories(path_ + "/logs");
  std::string index = ReadFile(std::string(std::getenv("QUORLE_SOURCE_DIR") ? std::getenv("QUORLE_SOURCE_DIR") : ".") +
                               "/static/index.html");
  if (index.empty()) index = "<html><body><a href=\"{{.MetricsPath}}\">Metrics</a></body></html>\n";
  writeFile(path_ + "/static/index.html", index);
}

RunDir::~RunDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Success means only that the fork worked. A child that cannot set itself up exits with 126, and
// one whose program cannot be executed with 127, so the caller learns of either through Wait.
errors::Result<std::unique_ptr<Process>> Process::Start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& workDir) {
  std::string dir = makeTempDir("quorle-proc-");
  std::string out = dir + "/stdout", err = dir + "/stderr";
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // These pointers refer to the strings in argvStore, which must not change until execv.
  // Everything is built before the fork, leaving the child only plain system calls to make, as
  // other threads of the parent may have held locks.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return errors::FromErrno(errno, "fork");
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0 || dup2(n, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    // The directory changes before execv, so a relative program path is resolved against workDir.
    // execv does not search PATH.
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test program, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  return std::make_unique<Process>(Private{}, pid, dir);
}

Process::~Process() {
  // An empty status_ means the child has not been reaped, so its pid cannot have been reused and
  // the signal reaches the right process.
  if (!status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Polls every 5 ms and checks the child before the deadline, so a zero timeout still makes one
// real check. The status is stored on the first success, and later calls return it without calling
// waitpid again.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)); }

void Process::Stop() {
  if (status_) return;
  kill(pid_, SIGTERM);
  if (!Wait(std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

// Binding to port 0 lets the kernel choose; getsockname then writes the choice back into the
// address, in network byte order.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  close(fd);
  return ntohs(a.sin_port);
}

errors::Result<Response> Get(int port, const std::string& target,
                             const std::map<std::string, std::string>& headers) {
  auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
  if (!conn) return conn.error();
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto err = conn.value()->Send(req)) return err;
  auto got = conn.value()->ReadResponse();
  if (!got) return got.error();
  Response resp;
  resp.status = got->Status;
  for (const auto& [name, value] : got->Header.All()) {
    std::string lower = name;
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    resp.headers[lower] = value;
  }
  resp.body = std::move(got->Body);
  return resp;
}

// Any parsed response counts, whatever its status code. A dead process ends the wait early, and
// its stderr goes into the error.
errors::Error WaitServing(int port, Process& proc, std::chrono::milliseconds timeout) {
  bool served = false;
  Eventually(
      [&] {
        served = static_cast<bool>(Get(port, "/"));
        return served || !proc.Running();
      },
      timeout, std::chrono::milliseconds(20));
  if (served) return {};
  if (!proc.Running()) return Errorf("the process ended; stderr: %s", proc.Stderr().c_str());
  return Errorf("port %d never answered", port);
}

// The pointers lead into samples, so they hold only while this Exposition lives and its samples
// stay unchanged.
std::vector<const Sample*> Exposition::Of(const std::string& name) const {
  std::vector<const Sample*> out;
  for (const auto& s : samples) {
    if (s.name == name) out.push_back(&s);
  }
  return out;
}

errors::Result<Exposition> ParseText(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Both prefixes are seven characters long, and the third character tells them apart: "# TYPE x
    // counter" sets types["x"] to "counter".
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      auto sp = rest.find(' ');
      std::string name = rest.substr(0, sp), what = sp == std::string::npos ? "" : rest.substr(sp + 1);
      (line[2] == 'H' ? e.helps : e.types)[name] = what;
      continue;
    }
    if (line[0] == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) return Errorf("bad sample line: %s", line.c_str());
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      // At the top of each round i stands on the start of a label name, the closing brace or the
      // end of the line.
      while (i < line.size() && line[i] != '}') {
        auto eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          return Errorf("bad labels: %s", line.c_str());
        }
        std::string name = line.substr(i, eq - i), value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          // An escaped n becomes a newline; any other escaped character, such as a quote or
          // backslash, stands for itself.
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) return Errorf("unterminated label value: %s", line.c_str());
        s.labels[name] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return Errorf("unterminated labels: %s", line.c_str());
      ++i;
    }
    std::string value = line.substr(i);
    value.erase(0, value.find_first_not_of(' '));
    value = value.substr(0, value.find(' '));  // drop a timestamp
    char* endp = nullptr;
    s.value = std::strtod(value.c_str(), &endp);
    // strtod on an empty string also leaves endp at the terminator, so emptiness needs its own
    // test; "12abc" fails because endp stops at the a.
    if (value.empty() || *endp != '\0') return Errorf("bad value: %s", line.c_str());
    e.samples.push_back(std::move(s));
  }
  return e;
}

// A uname answer of 1 to 63 characters is used as it is; otherwise the name comes from the
// kernel's hostname file, minus its newline.
std::string HostName() {
  struct utsname u {};
  uname(&u);
  std::string node = u.nodename;
  if (!node.empty() && node.size() < 64) return node;
  std::string content = ReadFile("/proc/sys/kernel/hostname");
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

errors::Result<std::string> Shell(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return errors::FromErrno(errno, "popen");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // The status is the raw one from pclose, so a command that exits with 1 shows as 256. Standard
  // error is included only if the command redirects it.
  if (st != 0) return Errorf("`%s` failed (status %d): %s", command.c_str(), st, out.c_str());
  return out;
}

// Returns the highest reading, not the last: 5000, 6200, 6100 gives 6200. If the process vanishes,
// the -1 reading ends the loop and the earlier value is returned.
long SettledRss(pid_t pid) {
  long rss = ProcStatus(pid, "VmRSS");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long now = ProcStatus(pid, "VmRSS");
    if (now <= rss) break;
    rss = now;
  }
  return rss;
}

long ProcStatus(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon stops a field from matching a longer name. strtol skips the padding and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace quorle::e2e

namespace quorle::e2e {

errors::Result<std::unique_ptr<Exporter>> Exporter::Start(const std::string& socket,
                                                         const std::string& driver,
                                                         const std::vector<std::string>& extraArgs) {
  return Start(socket, driver, ExporterLaunch{.extraArgs = extraArgs});
}

errors::Result<std::unique_ptr<Exporter>> Exporter::Start(const std::string& socket, const std::string& driver,
                                                         const ExporterLaunch& launch) {
  constexpr auto kStartLimit = std::chrono::seconds(20);
  auto e = std::make_unique<Exporter>(Private{});
  e->port_ = FreePort();
  std::vector<std::string> args{"-web.listen-address=127.0.0.1:" + std::to_string(e->port_),
                                "-libvirt.uri=" + socket, "-libvirt.driver=" + driver};
  args.insert(args.end(), launch.extraArgs.begin(), launch.extraArgs.end());
  auto proc = Process::Start(launch.program.empty() ? ExporterPath() : launch.program, args, e->dir_.Bin());
  if (!proc) return proc.error();
  e->proc_ = std::move(proc).value();
  if (!launch.serving) {
    // Returning an error destroys e, which kills the child before its run directory is removed,
    // since proc_ is declared after dir_.
    if (auto err = WaitServing(e->port_, *e->proc_, kStartLimit)) return err;
    return e;
  }
  bool served = false;
  Eventually(
      [&] {
        served = launch.serving(e->port_);
        return served || !e->proc_->Running();
      },
      kStartLimit, std::chrono::milliseconds(50));
  if (served) return e;
  if (!e->proc_->Running()) return Errorf("the process ended; stderr: %s", e->proc_->Stderr().c_str());
  return Errorf("port %d never served", e->port_);
}

}  // namespace quorle::e2e
