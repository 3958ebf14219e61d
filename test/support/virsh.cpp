#include "test/support/virsh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

extern char** environ;

namespace quorle::testsupport {
namespace {

struct CommandResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) and collects both output streams.
errors::Result<CommandResult> runCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return errors::FromErrno(errno, "pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return errors::FromErrno(errno, "pipe");
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return errors::FromErrno(errno, "fork");
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  CommandResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

errors::Error parseInt64(const std::string& text, int64_t& out) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return errors::Errorf("not a number: %s", text.c_str());
  out = v;
  return {};
}

}  // namespace

errors::Result<std::string> RunVirsh(const std::string& uri, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"virsh", "-q", "-c", uri};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = runCommand(argv);
  if (!result) return result.error();
  if (!WIFEXITED(result->status) || WEXITSTATUS(result->status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return errors::Errorf("%s: status %d: %s", cmd.c_str(), result->status, result->err.c_str());
  }
  return std::move(result->out);
}

errors::Result<VirshIfStats> ParseDomIfStat(const std::string& output) {
  VirshIfStats s;
  std::map<std::string, int64_t*> fields = {
      {"rx_bytes", &s.RxBytes}, {"rx_packets", &s.RxPackets}, {"rx_errs", &s.RxErrs}, {"rx_drop", &s.RxDrop},
      {"tx_bytes", &s.TxBytes}, {"tx_packets", &s.TxPackets}, {"tx_errs", &s.TxErrs}, {"tx_drop", &s.TxDrop},
  };
  size_t seen = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string dev, name, value;
    if (!(words >> dev >> name >> value)) continue;
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    if (auto err = parseInt64(value, *it->second)) return err;
    ++seen;
  }
  if (seen != fields.size()) {
    return errors::Errorf("domifstat printed %zu of 8 counters: %s", seen, output.c_str());
  }
  return s;
}

errors::Result<VirshIfStats> VirshDomIfStat(const std::string& uri, const std::string& domain,
                                            const std::string& device) {
  auto out = RunVirsh(uri, {"domifstat", domain, device});
  if (!out) return out.error();
  return ParseDomIfStat(out.value());
}

errors::Result<std::string> VirshDumpXML(const std::string& uri, const std::string& domain) {
  return RunVirsh(uri, {"dumpxml", domain});
}

errors::Result<std::vector<VirshIface>> VirshDomIfList(const std::string& uri, const std::string& domain) {
  auto out = RunVirsh(uri, {"domiflist", domain});
  if (!out) return out.error();
  // With -q there is no header: "DEV TYPE SOURCE MODEL MAC" per line.
  std::vector<VirshIface> ifaces;
  std::istringstream lines(out.value());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> cols;
    for (std::string w; words >> w;) cols.push_back(w);
    if (cols.empty()) continue;
    if (cols.size() != 5) return errors::Errorf("unexpected domiflist line: %s", line.c_str());
    ifaces.push_back({cols[0], cols[4]});
  }
  return ifaces;
}

errors::Result<std::vector<std::string>> VirshListNames(const std::string& uri, bool all) {
  std::vector<std::string> args = {"list", "--name"};
  if (all) args.push_back("--all");
  auto out = RunVirsh(uri, args);
  if (!out) return out.error();
  std::vector<std::string> names;
  std::istringstream lines(out.value());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

void PrintTo(const VirshIfStats& s, std::ostream* os) {
  *os << "{rx_bytes " << s.RxBytes << ", rx_packets " << s.RxPackets << ", rx_errs " << s.RxErrs << ", rx_drop "
      << s.RxDrop << ", tx_bytes " << s.TxBytes << ", tx_packets " << s.TxPackets << ", tx_errs " << s.TxErrs
      << ", tx_drop " << s.TxDrop << "}";
}

}  // namespace quorle::testsupport
