// How the built exporter refuses to start, and with which exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"
#include "test/e2e/e2e.h"
#include "test/support/shared_daemon.h"
#include "test/support/test_daemon.h"

namespace quorle::e2e {
namespace {

using testsupport::TestDaemon;

// A listening socket of the test's own, to tell whether anyone connected.
class Listener {
 public:
  explicit Listener(int domain) : fd_(socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Listener() {
    for (int c : held_) close(c);
    close(fd_);
  }
  bool ListenUnix(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  int ListenTcp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return -1;
    }
    return ntohs(a.sin_port);
  }
  bool SomeoneConnected() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
    return c >= 0;
  }
  // Waits up to `timeout` for a connection and takes it, keeping it open
  // without ever answering (a daemon that does not answer); false when none
  // came.
  bool AcceptSilently(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }

 private:
  int fd_;
  std::vector<int> held_;  // connections taken by AcceptSilently, closed with the listener
};

class StartupTest : public testsupport::SharedDaemonTest<StartupTest> {
 protected:
  // Runs the exporter to its end; its exit status.
  int run(const std::vector<std::string>& args) {
    auto p = Process::Start(ExporterPath(), args, dir_.Bin());
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return -1;
    proc_ = std::move(p).value();
    auto status = proc_->Wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "the exporter did not end";
    return status.value_or(-1);
  }

  std::string daemonArgs() const { return "-libvirt.uri=" + sharedDaemon()->SocketPath(); }

  RunDir dir_;
  std::unique_ptr<Process> proc_;
};

TEST_F(StartupTest, HelpPrintsUsageExitsZeroWithoutContactingTheDaemon) {
  Listener fakeDaemon(AF_UNIX);
  std::string sock = dir_.Path() + "/sock";
  ASSERT_TRUE(fakeDaemon.ListenUnix(sock));
  for (const char* help : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(run({"-libvirt.uri=" + sock, help}), 0);
    std::string err = proc_->Stderr();
    EXPECT_EQ(err.rfind("Usage of " + ExporterPath() + ":\n", 0), 0u) << err;
    // The texts the service has always shown come first; a clarification
    // of what each libvirt option takes follows.
    EXPECT_NE(err.find("  -libvirt.driver string\n    \tAvailable drivers: qemu:///system (Default), "
                       "qemu:///session, xen:///system and test:///default (the connection URI opened over "
                       "that socket; test:///ABS/PATH.xml for the test driver with a topology file)  "
                       "(default \"qemu:///system\")\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  -libvirt.uri string\n    \tLibvirt URI from which to extract metrics. (The path of "
                       "the daemon's unix socket; "),
              std::string::npos)
        << err;
    EXPECT_EQ(proc_->Stdout(), "");
    EXPECT_FALSE(fakeDaemon.SomeoneConnected());
    EXPECT_EQ(dir_.Log(), "");
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // after the daemon's socket and driver
  bool reachableDaemon;
  int status;
  const char* stderrStart;  // what standard error begins with
  const char* hint = "";    // what the line after it, "hint: ...", says, if any
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartupRefusalTest : public StartupTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StartupRefusalTest, EndsWithStatusAndMessage) {
  const auto& c = GetParam();
  std::vector<std::string> args{c.reachableDaemon ? daemonArgs() : "-libvirt.uri=" + dir_.Path() + "/no-such-sock",
                                "-libvirt.driver=test:///default",
                                "-web.listen-address=127.0.0.1:" + std::to_string(FreePort())};
  args.insert(args.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(run(args), c.status);
  std::string err = proc_->Stderr();
  EXPECT_EQ(err.rfind(c.stderrStart, 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  if (*c.hint != '\0') {
    EXPECT_NE(err.find("\nhint: " + std::string(c.hint)), std::string::npos) << err;
  }
  // The operator who reads the log file, not standard error, learns it too.
  std::string firstLine = err.substr(0, err.find('\n'));
  std::string log = dir_.Log();
  EXPECT_NE(log.find("[ERR] (start-up failed) error="), std::string::npos) << log;
  EXPECT_NE(log.find(firstLine.substr(0, 20)), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownFlag", {"-verbose"}, true, 2, "flag provided but not defined: -verbose\nUsage of "},
        RefusalCase{"MissingValue", {"-allow.host"}, true, 2, "flag needs an argument: -allow.host\nUsage of "},
        RefusalCase{"BadSyntax", {"---x"}, true, 2, "bad flag syntax: ---x\nUsage of "},
        RefusalCase{"UnreachableSocket", {}, false, 2, "connect libvirt socket failed,err:dial unix ",
                    "could not reach the daemon's socket"},
        RefusalCase{"DriverRefused", {"-libvirt.driver=nosuchdriver:///system"}, true, 2,
                    "connect libvirt socket failed,err:", "the daemon refused the driver URI \"nosuchdriver:///system\""},
        RefusalCase{"EmptyMetricsPath", {"-web.telemetry-path="}, true, 2, "http: invalid pattern\n"},
        RefusalCase{"RootMetricsPath", {"-web.telemetry-path=/"}, true, 2, "http: multiple registrations for /\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, UnreachableSocketEndsBeforeAnythingListens) {
  int port = FreePort();
  EXPECT_EQ(run({"-libvirt.uri=" + dir_.Path() + "/no-such-sock", "-web.listen-address=127.0.0.1:" + std::to_string(port)}), 2);
  EXPECT_FALSE(Get(port, "/")) << "nothing may have listened";
}

TEST_F(StartupTest, PortInUseEndsWithStatusOneAndFatalLine) {
  Listener taken(AF_INET);
  int port = taken.ListenTcp();
  ASSERT_GT(port, 0);
  EXPECT_EQ(run({daemonArgs(), "-libvirt.driver=test:///default",
                 "-web.listen-address=127.0.0.1:" + std::to_string(port)}),
            1);
  std::string log = dir_.Log();
  EXPECT_NE(log.find("[FTL] (unexpected server shutdown) error="), std::string::npos) << log;
  EXPECT_NE(log.find("(connect libvirt success)"), std::string::npos) << log;
}

// What -allow.host takes, against the binary: each entry either served to
// (200) or refused (403) for a client at 127.0.0.1, with the list in force in
// the start-up line, or a stop at start naming the entry.
TEST_F(StartupTest, AllowListEntries) {
  struct Case {
    std::string list;
    int want;             // 200, 403, or 2: start-up error
    std::string logged;   // the list in force, or the error's start
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 200, "allowHost=127.0.0.1 "},
      {" 127.0.0.2 , 127.0.0.1 ", 200, "allowHost=127.0.0.2,127.0.0.1 "},
      {"127.0.0.0/8", 200, "allowHost=127.0.0.0/8 "},
      {"::ffff:127.0.0.1", 200, "allowHost=127.0.0.1 "},
      {"0.0.0.0/0,::/0", 200, "allowHost=0.0.0.0/0,::/0 "},
      {"::1", 403, "allowHost=::1 "},
      {"10.0.0.0/24,fd00::/64", 403, "allowHost=10.0.0.0/24,fd00::/64 "},
      {"localhost", 2, "invalid value \"localhost\" for flag -allow.host: invalid entry \"localhost\": "},
      {"banana", 2, "invalid value \"banana\" for flag -allow.host: invalid entry \"banana\": "},
      {"", 2, "invalid value \"\" for flag -allow.host: invalid entry \"\": empty entry"},
      {"127.0.0.1,", 2, "invalid value \"127.0.0.1,\" for flag -allow.host: invalid entry \"\": empty entry"},
      {"0.0.0.0", 2, "invalid value \"0.0.0.0\" for flag -allow.host: invalid entry \"0.0.0.0\": no client"},
      {"[::1]", 2, "invalid value \"[::1]\" for flag -allow.host: invalid entry \"[::1]\": "},
      {"10.0.0.0/33", 2, "invalid value \"10.0.0.0/33\" for flag -allow.host: invalid entry \"10.0.0.0/33\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-allow.host=" + c.list);
    if (c.want == 2) {
      EXPECT_EQ(run({daemonArgs(), "-libvirt.driver=test:///default",
                     "-web.listen-address=127.0.0.1:" + std::to_string(FreePort()), "-allow.host=" + c.list}),
                2);
      EXPECT_EQ(proc_->Stderr().rfind(c.logged, 0), 0u) << proc_->Stderr();
      EXPECT_NE(dir_.Log().find("(start-up failed) error="), std::string::npos) << dir_.Log();
      continue;
    }
    auto e = Exporter::Start(sharedDaemon()->SocketPath(), "test:///default", {"-allow.host=" + c.list});
    ASSERT_TRUE(e) << e.error().message();
    auto page = (*e)->Get("/");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->status, c.want);
    const std::string log = (*e)->Dir().Log();
    EXPECT_NE(log.find("(quorle-exporter starting) " + c.logged), std::string::npos) << log;
  }
}

// The version from the one place it is set (project() in CMakeLists.txt), as
// quorle_exporter_build_info and in the start-up line.
TEST_F(StartupTest, BuildInfoAndStartUpLineCarryTheVersion) {
  const char* source = std::getenv("QUORLE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string cmake = ReadFile(std::string(source) + "/CMakeLists.txt");
  const std::string key = "project(quorle-exporter VERSION ";
  const size_t at = cmake.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::string version = cmake.substr(at + key.size(), cmake.find_first_of(" )", at + key.size()) - at - key.size());

  auto e = Exporter::Start(sharedDaemon()->SocketPath(), "test:///default");
  ASSERT_TRUE(e) << e.error().message();
  auto scrape = (*e)->Get("/metrics");
  ASSERT_TRUE(scrape) << scrape.error().message();
  auto text = ParseText(scrape->body);
  ASSERT_TRUE(text) << text.error().message();
  auto info = text->Of("quorle_exporter_build_info");
  ASSERT_EQ(info.size(), 1u) << scrape->body;
  EXPECT_EQ(text->types.at("quorle_exporter_build_info"), "gauge");
  EXPECT_EQ(info[0]->value, 1);
  EXPECT_EQ(info[0]->labels.at("version"), version);
  const std::string revision = info[0]->labels.at("revision");
  EXPECT_TRUE(revision == "unknown" ||
              (revision.size() == 12 && revision.find_first_not_of("0123456789abcdef") == std::string::npos))
      << revision;
  EXPECT_NE((*e)->Dir().Log().find(" revision=" + revision + " uri="), std::string::npos) << (*e)->Dir().Log();
  EXPECT_NE((*e)->Dir().Log().find(" version=" + version + "\n"), std::string::npos) << (*e)->Dir().Log();
}

// SIGTERM (a service manager's stop) and SIGINT: exit 0, one line saying so,
// and the daemon sees the session closed, not broken.
TEST_F(StartupTest, TerminationSignalStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    auto broken = [] {
      const std::string log = sharedDaemon()->Log();
      size_t n = 0;
      for (size_t at = 0; (at = log.find("End of file while reading data", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    auto e = Exporter::Start(sharedDaemon()->SocketPath(), "test:///default");
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_TRUE((*e)->Get("/metrics"));
    // Counted once the exporter has scraped: the fixture's readiness probe
    // (a connect and close at the daemon's start) leaves a line of its own,
    // which the daemon's one event loop has written by now.
    const size_t brokenBefore = broken();
    kill((*e)->Proc().Pid(), sig);
    EXPECT_EQ((*e)->Proc().Wait(std::chrono::seconds(20)), std::optional<int>(0));
    const std::string log = (*e)->Dir().Log();
    EXPECT_NE(log.find(std::string("(quorle-exporter stopping) signal=") + (sig == SIGTERM ? "SIGTERM" : "SIGINT")),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[FTL]"), std::string::npos) << log;
    // Once the daemon has answered a request made after the exporter had
    // gone, it has handled the exporter's end too: no line for it.
    ASSERT_TRUE(sharedDaemon()->Answers());
    EXPECT_EQ(broken(), brokenBefore) << sharedDaemon()->Log();
  }
}

// A signal while start-up waits for a daemon that does not answer (a call
// waits up to 30 s for its reply) ends it as cleanly as one while serving:
// exit 0 at once, the log ending with the line that says so.
TEST_F(StartupTest, TerminationSignalDuringStartUpStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    RunDir dir;
    Listener silent(AF_UNIX);
    const std::string sock = dir.Path() + "/sock";
    ASSERT_TRUE(silent.ListenUnix(sock));
    auto p = Process::Start(ExporterPath(),
                            {"-libvirt.uri=" + sock, "-libvirt.driver=test:///default",
                             "-web.listen-address=127.0.0.1:" + std::to_string(FreePort())},
                            dir.Bin());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(silent.AcceptSilently(std::chrono::seconds(20))) << "the exporter never dialled the daemon";
    kill((*p)->Pid(), sig);
    // Well below the call limit: a start that waited for the daemon's answer
    // would still be running.
    EXPECT_EQ((*p)->Wait(std::chrono::seconds(20)), std::optional<int>(0));
    const std::string log = dir.Log();
    const std::string last = "(quorle-exporter stopping) signal=" + name + "\n";
    EXPECT_TRUE(log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0) << log;
    EXPECT_NE(log.find("(quorle-exporter starting)"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
    EXPECT_EQ((*p)->Stderr(), "");
  }
}

// Sends `count` requests for "/" on one connection, pipelined in batches,
// and reads their answers; the number of 403 answers (-1: no connection).
// Sends `count` requests from a refused address, each on a connection of its
// own (a refused client's connection ends after its answer); how many were
// refused.
int refusedRequests(int port, int count) {
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    auto conn = http::testing::Conn::Dial("127.0.0.1", static_cast<uint16_t>(port));
    if (!conn) return refused;
    conn.value()->SetReadTimeout(std::chrono::seconds(20));
    // Two requests at once: the second is never answered.
    if (conn.value()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n")) return refused;
    auto resp = conn.value()->ReadResponse();
    if (!resp) return refused;
    if (resp->Status == 403 && resp->Header.Get("Connection") == "close" && !conn.value()->ReadResponse()) ++refused;
  }
  return refused;
}

// A flood of refused requests cannot flush the log: one line names the
// address, one line counts the rest, and the history before it (the
// start-up line) stays in the file.
TEST_F(StartupTest, RefusedFloodLeavesTheLogBounded) {
  auto e = Exporter::Start(sharedDaemon()->SocketPath(), "test:///default", {"-allow.host=10.0.0.1"});
  ASSERT_TRUE(e) << e.error().message();
  const size_t before = (*e)->Dir().Log().size();
  constexpr int kPerClient = 500;
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] { refused += refusedRequests((*e)->Port(), kPerClient); });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(refused.load(), 4 * kPerClient) << "each refused, its connection closed after the answer";
  // The first refusal was the start's own readiness probe, logged on its
  // own line; all of these are counted.
  (*e)->Proc().Stop();  // the summary of the interval is written on the way out

  const std::string log = (*e)->Dir().Log();
  // Some 70 bytes a refusal without the bound: 140 kB here.
  EXPECT_LT(log.size() - before, 1024u) << log;
  EXPECT_NE(log.find("(quorle-exporter starting)"), std::string::npos);
  EXPECT_NE(log.find("[ERR] (Forbidden) remoteAddress=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("(Forbidden requests not logged one by one) interval=60s refusals=" +
                     std::to_string(4 * kPerClient) + " remoteHosts=127.0.0.1\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quorle::e2e
