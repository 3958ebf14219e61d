// A private libvirt daemon running the test driver, for integration tests and
// benchmarks that need a real peer.
//
// Each TestDaemon owns a fresh temporary directory that the one launcher of
// private daemons, test/support/private-libvirtd (`run DIR`), fills with its
// configuration (sockets inside, authentication "none"), pid file and empty
// driver directory; the daemon's log goes there too. The launcher execs
// libvirtd, so the child this object forked is the daemon; it is stopped by
// that pid on destruction (and, should the test process die first, by the
// kernel's parent-death signal). The directory is removed afterwards.
//
// The test driver serves the topology named in the driver URI a client opens:
// "test:///default" or "test:///ABS/PATH/node.xml" (see topology.h). Each
// client connection gets a fresh copy of that topology.
//
// Thread safety: none; use one TestDaemon from one thread. The parent-death
// signal is tied to the thread that calls Start/Restart, so call them from a
// thread that outlives the daemon (the test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/errors/errors.h"

namespace quorle::testsupport {

struct TestDaemonOptions {
  // How long Start waits for the daemon to accept on its socket. Default: 20 s.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
  // How long Stop waits after SIGTERM before it sends SIGKILL. Default: 10 s.
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(10);
};

// A topology file a daemon serves and the URIs that open it.
struct ServedTopology {
  std::string path;    // the file, inside the daemon's directory
  std::string driver;  // DriverURI(path): what the exporter and the client open
  std::string virsh;   // VirshURI(path): the same through the daemon's socket, for virsh
};

class TestDaemon;
// A daemon just started and the one topology it serves.
struct DaemonWithTopology {
  std::unique_ptr<TestDaemon> daemon;
  ServedTopology topology;
};

class TestDaemon {
  struct Private {};  // only Start makes a TestDaemon

 public:
  // Makes the directory and starts the daemon; returns once its read-write
  // socket accepts connections. On failure nothing is left running and the
  // error carries the daemon's log.
  static errors::Result<std::unique_ptr<TestDaemon>> Start(TestDaemonOptions options = {});
  // Start, then Serve(topologyXML, "node.xml"): how most tests and
  // benchmarks begin.
  static errors::Result<DaemonWithTopology> StartServing(const std::string& topologyXML,
                                                        TestDaemonOptions options = {});

  TestDaemon(Private, std::string dir, TestDaemonOptions options);
  // Stops the daemon if it runs and removes the directory.
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Stops the daemon (SIGTERM, then SIGKILL after stopTimeout) and reaps it.
  // Clients connected to it see their stream closed. Does nothing when the
  // daemon is not running.
  errors::Error Stop();
  // Starts the daemon again on the same socket path (stopping it first if
  // it still runs): a client connected before stays cut off, a new one works.
  errors::Error Restart();

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The temporary directory that holds everything of this daemon.
  const std::string& Dir() const { return dir_; }
  // The read-write unix socket: what the exporter's client dials.
  const std::string& SocketPath() const { return socket_; }
  // Everything the daemon wrote to stdout and stderr so far.
  std::string Log() const;
  // One request and its answer over a fresh connection (virsh asks for the
  // URI), closed properly. The daemon's one event loop reads every
  // connection, so once this is answered it has handled (and logged) the
  // end of every connection that ended before. False when it got no answer.
  bool Answers() const;

  // Writes `content` to the file `name` inside Dir() and returns its absolute
  // path (for topology files the daemon is to read).
  errors::Result<std::string> WriteFile(const std::string& name, const std::string& content) const;

  // Writes the topology document `xml` as `name` inside Dir(): its path and
  // the URIs that open it.
  errors::Result<ServedTopology> Serve(const std::string& xml, const std::string& name = "node.xml") const;

  // The driver URI that opens the topology file at `topologyPath` (absolute):
  // "test:///ABS/PATH/node.xml".
  static std::string DriverURI(const std::string& topologyPath);
  // The URI virsh uses for the same topology through this daemon's socket:
  // "test+unix:///ABS/PATH/node.xml?socket=SOCK".
  std::string VirshURI(const std::string& topologyPath) const;

 private:
  errors::Error launch();

  std::string dir_;
  std::string socket_;
  TestDaemonOptions options_;
  pid_t pid_ = -1;
};

}  // namespace quorle::testsupport
