// How the built exporter refuses to start, and with which exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"

namespace quorle::e2e {
namespace {

using testsupport::TestDaemon;

// A listening socket of the test's own, to tell whether anyone connected.
class Listener {
 public:
  explicit Listener(int domain) : fd_(socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Listener() { close(fd_); }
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

 private:
  int fd_;
};

std::unique_ptr<TestDaemon>& sharedDaemon() {
  static std::unique_ptr<TestDaemon> daemon;
  return daemon;
}

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = TestDaemon::Start();
    ASSERT_TRUE(d) << d.error().message();
    sharedDaemon() = std::move(d).value();
  }
  static void TearDownTestSuite() { sharedDaemon().reset(); }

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
    EXPECT_NE(err.find("  -libvirt.driver string\n    \tAvailable drivers: qemu:///system (Default), "
                       "qemu:///session, xen:///system and test:///default  (default \"qemu:///system\")\n"),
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
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownFlag", {"-verbose"}, true, 2, "flag provided but not defined: -verbose\nUsage of "},
        RefusalCase{"MissingValue", {"-allow.host"}, true, 2, "flag needs an argument: -allow.host\nUsage of "},
        RefusalCase{"BadSyntax", {"---x"}, true, 2, "bad flag syntax: ---x\nUsage of "},
        RefusalCase{"UnreachableSocket", {}, false, 2, "connect libvirt socket failed,err:"},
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

}  // namespace
}  // namespace quorle::e2e
