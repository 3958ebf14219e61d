// The rotating log file: the byte sink under the process log.
//
// Logger appends to one current file. Before a write would take the file past
// its size limit it renames the file to a dated backup beside it and starts a
// fresh file under the same name, carrying over permission bits, owner and
// group. A background worker (one per Logger) removes backups beyond the
// count and age limits and optionally compresses the rest with gzip.
//
// The current file is always opened for appending (O_APPEND) and never
// emptied, so that another process writing the same file (an operator
// running the binary by hand beside the service) cannot overwrite or tear
// our lines, nor we theirs. Each writer counts only its own bytes towards
// the limit: beside another writer a file can pass it by what that one wrote.
//
// Thread safety: Write, Close and Rotate may be called from any thread; `mu_`
// serialises them. The settings must be set before the first Write and never
// changed afterwards; the cleanup worker reads them without a lock.
//
// The component logs nothing: every failure is returned to the caller.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::logger::rollfile {

// Bytes in one megabyte of MaxSize: the default of Logger::Megabyte.
inline constexpr int64_t megabyte = 1024 * 1024;

using Time = std::chrono::system_clock::time_point;
// An instant to the millisecond, as backup names carry it (years 0000-9999
// fit, which a nanosecond Time could not hold).
using MilliTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The system's own calls, the defaults of System. Each returns a negated
// errno value on failure (-ENOENT), never sets errno for the caller, and a
// non-negative value on success.
Time systemTime();
int systemStat(const std::string& path, struct stat* st);
int systemChown(const std::string& path, uid_t uid, gid_t gid);
int systemOpen(const std::string& path, int flags, mode_t mode);
ssize_t systemWrite(int fd, const void* buf, size_t n);
int systemClose(int fd);
int systemRename(const std::string& from, const std::string& to);
int systemRemove(const std::string& path);

// The clock and the file-system calls one Logger goes through, so that a
// test hands in its own clock and calls that fail on demand instead of
// sleeping or needing a real failure. Every call that can fail follows the
// convention above. Each Logger holds its own copy; a Logger's calls must
// not be changed while it writes or a cleanup pass runs (see
// Logger::DrainMill).
struct System {
  // The wall clock.
  std::function<Time()> currentTime = systemTime;
  // Status of a path, following symbolic links: 0 or -errno.
  std::function<int(const std::string& path, struct stat* st)> osStat = systemStat;
  // Change owner and group of a path: 0 or -errno.
  std::function<int(const std::string& path, uid_t uid, gid_t gid)> osChown = systemChown;
  // open(2): a descriptor or -errno.
  std::function<int(const std::string& path, int flags, mode_t mode)> osOpen = systemOpen;
  // One write(2) call: the count written or -errno. A full disk:
  //   sys.osWrite = [](int, const void*, size_t) -> ssize_t { return -ENOSPC; };
  std::function<ssize_t(int fd, const void* buf, size_t n)> osWrite = systemWrite;
  // close(2): 0 or -errno. The descriptor is released either way.
  std::function<int(int fd)> osClose = systemClose;
  // Rename `from` to `to`, never replacing an existing `to` (then -EEXIST).
  std::function<int(const std::string& from, const std::string& to)> osRename = systemRename;
  // Remove a file: 0 or -errno.
  std::function<int(const std::string& path)> osRemove = systemRemove;
};

// One backup found in the log directory: its name and the instant read from
// the name. Nothing else about the entry matters to the cleanup rules.
struct logInfo {
  std::string name;
  MilliTime timestamp;
};

// Orders backups newest first (a plain backup and its ".gz" twin, which share
// a timestamp, may end in either order).
struct byFormatTime {
  bool operator()(const logInfo& a, const logInfo& b) const { return a.timestamp > b.timestamp; }
};

class Logger : public io::Writer {
 public:
  // Path of the current log file. Default: <TMPDIR or /tmp>/<program>-rollfile.log.
  std::string Filename;
  // Size limit of one file in megabytes. Default (0): 100.
  int64_t MaxSize = 0;
  // Backups older than this many days of 24 hours are removed. Default (0): kept.
  int64_t MaxAge = 0;
  // At most this many backups are kept. Default (0): all.
  int64_t MaxBackups = 0;
  // Backup timestamps in local time instead of UTC. Default: false.
  bool LocalTime = false;
  // Compress backups with gzip. Default: false.
  bool Compress = false;
  // Bytes in one megabyte of MaxSize, greater than 0. The service keeps the
  // default; tests lower it to rotate at a few kilobytes.
  int64_t Megabyte = megabyte;
  // The clock and file-system calls. Default: the system's.
  System Sys;

  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Stops the cleanup worker (a running pass is finished first) and releases
  // the current file's descriptor. Never writes.
  ~Logger() override;

  // Appends p to the current file, rotating first when p would take the file
  // past the limit. Fails, writing nothing, when p alone is longer than the
  // limit. One write(2) call in the normal case; a partial write is continued
  // until all of p is written or the system reports an error, which is then
  // returned with the count written so far (counted in the file's size).
  io::WriteResult Write(std::string_view p) override;
  // Closes the current file if one is open; the next Write reopens it and
  // appends. The cleanup worker keeps running.
  errors::Error Close();
  // Rotates now, whatever the size.
  errors::Error Rotate();

  // For tests: blocks until the cleanup worker has no request waiting and no
  // pass running. Returns at once when the worker never started.
  void DrainMill();
  // For tests: the number of cleanup passes finished so far.
  uint64_t MillPasses();

 private:
  friend struct LoggerTestPeer;
  struct millWorker;

  // REQUIRES: mu_ held (all of these).
  errors::Error close();
  errors::Error rotate();
  errors::Error openNew();
  errors::Error openExistingOrNew(int64_t n);
  io::WriteResult writeAll(std::string_view p);
  std::string filename() const;
  int64_t max() const;
  std::string dir() const;
  // The backup prefix ("<stem>-") and extension (".log" or "").
  std::pair<std::string, std::string> prefixAndExt() const;

  // Requests a cleanup pass; starts the worker on the first call. Never
  // waits, never fails; may be called with mu_ held.
  void mill();
  // The worker's loop: one pass per request until the Logger is destroyed.
  void millRun();
  // One cleanup pass over the backups.
  errors::Error millRunOnce();
  // The backups of the current file, newest first.
  errors::Result<std::vector<logInfo>> oldLogFiles();

  int64_t size_ = 0;
  int file_ = -1;      // the current file's descriptor, -1 when none is open
  std::string name_;   // the current file's path while one is open (error texts)
  std::mutex mu_;
  std::unique_ptr<millWorker> millCh_;  // the one-slot request queue and its worker
  std::once_flag startMill_;
};

// The name of the backup of `name` stamped with the rotation moment from
// sys's clock, in local time when `local` is set, else UTC:
// dir/stem-2024-03-05T14-07-09.123.ext (milliseconds truncated).
std::string backupName(const System& sys, const std::string& name, bool local);
// The same, stamped with instant `t`.
std::string backupNameAt(const std::string& name, bool local, Time t);

// Reads a backup's timestamp (always as UTC) from its name. Fails with
// "mismatched prefix", "mismatched extension", or a parse error.
errors::Result<MilliTime> timeFromName(std::string_view name, std::string_view prefix, std::string_view ext);

// Compresses src into dst (a standard gzip stream), giving dst src's mode,
// owner and group, then removes src, through sys's calls. On failure src
// stays and no partial dst is left behind.
errors::Error compressLogFile(const System& sys, const std::string& src, const std::string& dst);

// Creates `name` in the permission bits of `old` if it is missing (an
// existing file is left as it is), then gives it the owner and group of `old`
// through sys.osChown. Errors are returned unchanged.
errors::Error chown(const System& sys, const std::string& name, const struct stat& old);

// The current file name used when Filename is empty: `tmpdir` (or "/tmp" when
// empty) joined with the last element of `invocation` and "-rollfile.log".
std::string defaultFilename(std::string_view tmpdir, std::string_view invocation);

// Lexical path helpers: clean (".", "..", repeated "/"), directory part, join.
std::string cleanPath(std::string_view path);
std::string dirPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace quorle::logger::rollfile
