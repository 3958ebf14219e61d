#include "test/support/test_daemon.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "test/support/eventually.h"

namespace quorle::testsupport {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A short temporary directory: unix socket paths are limited to 107 bytes.
errors::Result<std::string> makeTempDir() {
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0' && std::strlen(tmp) < 48) {
    base = tmp;
  }
  std::string pattern = base + "/quorle-libvirtd-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return errors::FromErrno(errno, "mkdtemp " + pattern);
  }
  return std::string(buf.data());
}

errors::Error writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return errors::Errorf("write %s failed", path.c_str());
  return {};
}

// True once something accepts connections on the unix socket at `path`.
bool socketAccepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return errors::Sprintf("exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return errors::Sprintf("killed by signal %d", WTERMSIG(status));
  return "stopped";
}

}  // namespace

errors::Result<std::unique_ptr<TestDaemon>> TestDaemon::Start(TestDaemonOptions options) {
  auto dir = makeTempDir();
  if (!dir) return dir.error();
  auto daemon = std::make_unique<TestDaemon>(Private{}, dir.value(), options);
  if (auto err = daemon->launch()) return err;
  return daemon;
}

TestDaemon::TestDaemon(Private, std::string dir, TestDaemonOptions options)
    : dir_(std::move(dir)), socket_(dir_ + "/run/libvirt-sock"), options_(options) {}

TestDaemon::~TestDaemon() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

errors::Error TestDaemon::launch() {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  // The launcher writes the configuration, removes a stale socket and execs
  // libvirtd in its place: the child's pid stays the daemon's.
  std::string logFile = dir_ + "/libvirtd.log";
  std::vector<std::string> args = {QUORLE_PRIVATE_LIBVIRTD, "run", dir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return errors::FromErrno(errno, "fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // No descriptor of the test (a client's socket, a pipe) may live on in
    // the daemon: it would keep the peer from seeing the end of the stream.
    ::close_range(3, ~0U, 0);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  int status = 0;
  bool exited = false;
  const bool ready = Eventually(
      [&] {
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || socketAccepts(socket_);
      },
      options_.startTimeout, kPollInterval);
  if (exited) {
    pid_ = -1;
    return errors::Errorf("libvirtd %s before its socket was ready; log:\n%s", describeStatus(status).c_str(),
                          Log().c_str());
  }
  if (ready) return {};
  Stop();
  return errors::Errorf("libvirtd socket %s not ready after %lld ms; log:\n%s", socket_.c_str(),
                        static_cast<long long>(options_.startTimeout.count()), Log().c_str());
}

errors::Error TestDaemon::Stop() {
  if (pid_ <= 0) return {};
  pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool reaped = Eventually(
      [&] {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
      },
      options_.stopTimeout, kPollInterval);
  if (reaped) return {};
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return errors::Errorf("libvirtd %d ignored SIGTERM for %lld ms and was killed", static_cast<int>(pid),
                        static_cast<long long>(options_.stopTimeout.count()));
}

errors::Error TestDaemon::Restart() {
  if (auto err = Stop()) return err;
  return launch();
}

bool TestDaemon::Answers() const {
  std::vector<std::string> args = {"virsh", "-q", "-c", "test+unix:///default?socket=" + socket_, "uri"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TestDaemon::Log() const {
  std::ifstream in(dir_ + "/libvirtd.log", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

errors::Result<std::string> TestDaemon::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = dir_ + "/" + name;
  if (auto err = writeFile(path, content)) return err;
  return path;
}

errors::Result<ServedTopology> TestDaemon::Serve(const std::string& xml, const std::string& name) const {
  auto path = WriteFile(name, xml);
  if (!path) return path.error();
  return ServedTopology{path.value(), DriverURI(path.value()), VirshURI(path.value())};
}

errors::Result<DaemonWithTopology> TestDaemon::StartServing(const std::string& topologyXML,
                                                            TestDaemonOptions options) {
  auto daemon = Start(options);
  if (!daemon) return daemon.error();
  auto topology = daemon.value()->Serve(topologyXML);
  if (!topology) return topology.error();
  return DaemonWithTopology{std::move(daemon).value(), std::move(topology).value()};
}

std::string TestDaemon::DriverURI(const std::string& topologyPath) { return "test://" + topologyPath; }

std::string TestDaemon::VirshURI(const std::string& topologyPath) const {
  return "test+unix://" + topologyPath + "?socket=" + socket_;
}

}  // namespace quorle::testsupport
