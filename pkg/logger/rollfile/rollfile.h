// The rotating log file: the byte sink under the process log.
//
// Logger appends to one current file. Before a write would take the file past
// its size limit it renames the file to a dated backup beside it and starts a
// fresh file under the same name, carrying over permission bits, owner and
// group. A background worker (one per Logger) removes backups beyond the
// count and age limits and optionally compresses the rest with gzip.
//
// Thread safety: Write, Close and Rotate may be called from any thread; `mu`
// serialises them. The settings must be set before the first Write and never
// changed afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::logger::rollfile {

// Bytes in one megabyte of MaxSize.
inline constexpr int64_t megabyte = 1024 * 1024;

// The seams every clock reading, status query and change of owner goes
// through. Tests replace them (see ScopedHooks in the tests).
inline std::function<std::chrono::system_clock::time_point()> currentTime = [] {
  return std::chrono::system_clock::now();
};
// Status of a path, following symbolic links; the error carries errno.
inline std::function<int(const std::string& path, struct stat* st)> osStat =
    [](const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0 ? 0 : errno; };
// Change owner and group of a path; returns 0 or errno.
extern std::function<int(const std::string& path, uid_t uid, gid_t gid)> osChown;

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

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() override;

  // Appends p to the current file in one write call, rotating first when p
  // would take the file past the limit. Fails, writing nothing, when p alone
  // is longer than the limit.
  io::WriteResult Write(std::string_view p) override;
  // Closes the current file if one is open; the next Write reopens it.
  errors::Error Close();
  // Rotates now, whatever the size.
  errors::Error Rotate();

  // (private state and internal operations are declared by the implementation)
};

}  // namespace quorle::logger::rollfile
