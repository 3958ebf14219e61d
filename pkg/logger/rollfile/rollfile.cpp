#include "pkg/logger/rollfile/rollfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>

#include "platform/io/gzip_stream.h"

namespace quorle::logger::rollfile {

using errors::Error;
using errors::Errorf;

// ---------------------------------------------------------------------------
// The system's calls, each returning -errno on failure.

namespace {

int negErrno() { return -errno; }

}  // namespace

Time systemTime() { return std::chrono::system_clock::now(); }

int systemStat(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0 ? 0 : negErrno(); }

int systemOpen(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd >= 0 ? fd : negErrno();
}

ssize_t systemWrite(int fd, const void* buf, size_t n) {
  ssize_t r = ::write(fd, buf, n);
  return r >= 0 ? r : negErrno();
}

int systemClose(int fd) { return ::close(fd) == 0 ? 0 : negErrno(); }

int systemRename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return -err;
  // The file system cannot refuse to replace by itself: look first. Only the
  // writer holding mu_ creates backups, so nothing slips in between.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return -EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : negErrno();
}

int systemRemove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : negErrno(); }

// ---------------------------------------------------------------------------
// Names: lexical path work, backup names and their timestamps.

namespace {

// "op path: text", the form of every file-system error this package carries.
Error fsError(const char* op, const std::string& path, int negErr) {
  return errors::FromErrno(-negErr, std::string(op) + " " + path);
}

// The last element of a path ("." for an empty path, "/" for only slashes).
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last element: from its last "." on, or empty.
std::string_view extension(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Backup timestamps: 2024-03-05T14-07-09.123, 23 characters.
constexpr size_t kStampLength = 23;

std::string formatStamp(Time t, bool local) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

// Reads `count` decimal digits at `pos`; -1 when any is not a digit.
int digits(std::string_view s, size_t pos, size_t count) {
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

errors::Result<MilliTime> parseStamp(std::string_view s) {
  using namespace std::chrono;
  auto fail = [&] { return Errorf("parsing time \"%.*s\": not a backup timestamp", static_cast<int>(s.size()), s.data()); };
  if (s.size() != kStampLength) return fail();
  static constexpr struct {
    size_t pos;
    char sep;
  } kSeparators[] = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, '-'}, {16, '-'}, {19, '.'}};
  for (const auto& sep : kSeparators) {
    if (s[sep.pos] != sep.sep) return fail();
  }
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2), ms = digits(s, 20, 3);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || ms < 0) return fail();
  if (h > 23 || mi > 59 || sec > 59) return fail();
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return fail();
  return MilliTime(sys_days(date)) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  return out.empty() ? "." : out;
}

std::string dirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string defaultFilename(std::string_view tmpdir, std::string_view invocation) {
  // Without any invocation name the service's own name stands in.
  std::string program = invocation.empty() ? "quorle-exporter" : std::string(baseName(invocation));
  return joinPath(tmpdir.empty() ? "/tmp" : tmpdir, program + "-rollfile.log");
}

std::string backupNameAt(const std::string& name, bool local, Time t) {
  std::string_view base = baseName(name);
  std::string_view ext = extension(base);
  std::string_view stem = base.substr(0, base.size() - ext.size());
  std::string backup;
  backup.reserve(stem.size() + 1 + kStampLength + ext.size());
  backup.append(stem).append("-").append(formatStamp(t, local)).append(ext);
  return joinPath(dirPath(name), backup);
}

std::string backupName(const System& sys, const std::string& name, bool local) {
  return backupNameAt(name, local, sys.currentTime());
}

errors::Result<MilliTime> timeFromName(std::string_view name, std::string_view prefix, std::string_view ext) {
  if (!name.starts_with(prefix)) return Error::New("mismatched prefix");
  if (!name.ends_with(ext) || name.size() < prefix.size() + ext.size()) return Error::New("mismatched extension");
  return parseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
}

// ---------------------------------------------------------------------------
// The current file.

namespace {

// The program's invocation name (its first command-line argument), or empty.
std::string programName() {
  if (program_invocation_name != nullptr && *program_invocation_name != '\0') return program_invocation_name;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(cmdline, arg0, '\0');
  return arg0;
}

// Creates `path` and every missing parent with `mode`. On failure returns
// -errno and names the path that failed in *failed.
int mkdirAll(const std::string& path, mode_t mode, std::string* failed) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *failed = path;
    return -ENOTDIR;
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 1 && path[end - 1] == '/') --end;  // the parent, without its trailing slashes
  if (end > 0 && path.substr(0, end) != "/") {
    if (int r = mkdirAll(path.substr(0, end), mode, failed); r < 0) return r;
  }
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // made by someone else meanwhile
  *failed = path;
  return -err;
}

}  // namespace

Logger::Logger() = default;

std::string Logger::filename() const {
  if (!Filename.empty()) return Filename;
  const char* tmpdir = std::getenv("TMPDIR");
  return defaultFilename(tmpdir != nullptr ? tmpdir : "", programName());
}

int64_t Logger::max() const {
  if (MaxSize == 0) return 100 * Megabyte;
  if (MaxSize > INT64_MAX / Megabyte) return INT64_MAX;
  if (MaxSize < INT64_MIN / Megabyte) return INT64_MIN;
  return MaxSize * Megabyte;
}

std::string Logger::dir() const { return dirPath(filename()); }

std::pair<std::string, std::string> Logger::prefixAndExt() const {
  std::string name = filename();
  std::string_view base = baseName(name);
  std::string_view ext = extension(base);
  std::string prefix(base.substr(0, base.size() - ext.size()));
  prefix.push_back('-');
  return {prefix, std::string(ext)};
}

io::WriteResult Logger::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t limit = max();
  const auto n = static_cast<int64_t>(p.size());
  if (n > limit) {
    return {0, Errorf("write length %lld exceeds maximum file size %lld", static_cast<long long>(n),
                      static_cast<long long>(limit))};
  }
  if (file_ < 0) {
    if (Error err = openExistingOrNew(n)) return {0, err};
  }
  if (n > limit - size_) {
    if (Error err = rotate()) return {0, err};
  }
  return writeAll(p);
}

io::WriteResult Logger::writeAll(std::string_view p) {
  // One write call in the normal case. A short count (a disk filling up, a
  // signal) is continued so that a line is not cut while space remains.
  size_t done = 0;
  while (done < p.size()) {
    ssize_t r = Sys.osWrite(file_, p.data() + done, p.size() - done);
    if (r == -EINTR) continue;
    if (r <= 0) {
      size_ += static_cast<int64_t>(done);
      Error err = r < 0 ? fsError("write", name_, static_cast<int>(r)) : Errorf("write %s: short write", name_.c_str());
      return {done, err};
    }
    done += static_cast<size_t>(r);
  }
  size_ += static_cast<int64_t>(done);
  return {done, Error()};
}

Error Logger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return close();
}

Error Logger::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return rotate();
}

Error Logger::close() {
  if (file_ < 0) return Error();
  int fd = file_;
  file_ = -1;
  if (int r = Sys.osClose(fd); r < 0) return fsError("close", name_, r);
  return Error();
}

Error Logger::rotate() {
  if (Error err = close()) return err;
  if (Error err = openNew()) return err;
  mill();
  return Error();
}

Error Logger::openExistingOrNew(int64_t n) {
  mill();
  const std::string name = filename();
  struct stat st;
  int r = Sys.osStat(name, &st);
  if (r == -ENOENT) return openNew();
  if (r < 0) return Errorf("error getting log file info: %s", fsError("stat", name, r).message().c_str());
  if (n >= max() - static_cast<int64_t>(st.st_size)) return rotate();
  int fd = Sys.osOpen(name, O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return openNew();  // not reported: a fresh file takes its place
  file_ = fd;
  name_ = name;
  size_ = st.st_size;
  return Error();
}

Error Logger::openNew() {
  const std::string name = filename();
  std::string failed;
  if (int r = mkdirAll(dirPath(name), 0755, &failed); r < 0) {
    return Errorf("can't make directories for new logfile: %s", fsError("mkdir", failed, r).message().c_str());
  }
  mode_t mode = 0600;
  struct stat st;
  if (Sys.osStat(name, &st) == 0) {
    mode = st.st_mode & 0777;
    // Backup names resolve to the millisecond. When a rotation in the same
    // millisecond already took the name, the next free millisecond is used:
    // an earlier backup is never overwritten and the name stays a backup name.
    const Time now = Sys.currentTime();
    std::string backup;
    int r = 0;
    for (int i = 0; i < 1000; ++i) {
      backup = backupNameAt(name, LocalTime, now + std::chrono::milliseconds(i));
      r = Sys.osRename(name, backup);
      if (r != -EEXIST) break;
    }
    // Gone meanwhile: another process writing the same file (an operator
    // running the binary by hand beside the service) rotated it first.
    if (r == -ENOENT) {
      r = 0;
    } else if (r < 0) {
      return Errorf("can't rename log file: %s",
                    errors::FromErrno(-r, "rename " + name + " " + backup).message().c_str());
    } else if (Error err = chown(Sys, name, st)) {
      return err;
    }
  }
  // Appending, and never truncating: whatever another writer of the same
  // file put there since the rename stays, and two writers' lines never
  // overwrite each other.
  int fd = Sys.osOpen(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("can't open new logfile: %s", fsError("open", name, fd).message().c_str());
  file_ = fd;
  name_ = name;
  struct stat opened;
  size_ = ::fstat(fd, &opened) == 0 ? opened.st_size : 0;
  return Error();
}

// ---------------------------------------------------------------------------
// The cleanup worker.

// The one-slot request queue and the worker thread that drains it.
struct Logger::millWorker {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;   // a request is waiting (the queue is full)
  bool running = false;   // a pass is running
  bool stopping = false;  // the Logger is being destroyed
  uint64_t passes = 0;    // passes finished
  std::thread thread;
};

Logger::~Logger() {
  if (millCh_) {
    {
      std::lock_guard<std::mutex> lock(millCh_->m);
      millCh_->stopping = true;
    }
    millCh_->cv.notify_all();
    millCh_->thread.join();
  }
  if (file_ >= 0) ::close(file_);
}

void Logger::mill() {
  std::call_once(startMill_, [this] {
    millCh_ = std::make_unique<millWorker>();
    try {
      millCh_->thread = std::thread([this] { millRun(); });
    } catch (const std::system_error&) {
      millCh_.reset();  // no worker: requests are dropped, the log itself goes on
    }
  });
  if (!millCh_) return;
  {
    std::lock_guard<std::mutex> lock(millCh_->m);
    if (millCh_->pending) return;  // one is already waiting: this one joins it
    millCh_->pending = true;
  }
  millCh_->cv.notify_all();
}

void Logger::millRun() {
  millWorker& w = *millCh_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(w.m);
      w.cv.wait(lock, [&] { return w.pending || w.stopping; });
      if (w.stopping) return;
      w.pending = false;
      w.running = true;
    }
    (void)millRunOnce();  // a failed pass is simply tried again by the next one
    {
      std::lock_guard<std::mutex> lock(w.m);
      w.running = false;
      ++w.passes;
    }
    w.cv.notify_all();
  }
}

void Logger::DrainMill() {
  millWorker* w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = millCh_.get();
  }
  if (w == nullptr) return;
  std::unique_lock<std::mutex> lock(w->m);
  w->cv.wait(lock, [&] { return (!w->pending && !w->running) || w->stopping; });
}

uint64_t Logger::MillPasses() {
  millWorker* w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    w = millCh_.get();
  }
  if (w == nullptr) return 0;
  std::lock_guard<std::mutex> lock(w->m);
  return w->passes;
}

Error Logger::millRunOnce() {
  if (MaxBackups == 0 && MaxAge == 0 && !Compress) return Error();
  auto listed = oldLogFiles();
  if (!listed) return listed.error();
  std::vector<logInfo> files = std::move(listed.value());
  std::vector<logInfo> remove;
  std::vector<logInfo> compress;

  // Count rule: the newest MaxBackups distinct backups survive; a plain
  // backup and its ".gz" twin count as one.
  if (MaxBackups > 0 && static_cast<uint64_t>(files.size()) > static_cast<uint64_t>(MaxBackups)) {
    std::set<std::string> preserved;
    std::vector<logInfo> remaining;
    for (auto& f : files) {
      std::string_view fn = f.name;
      if (fn.ends_with(".gz")) fn.remove_suffix(3);
      preserved.emplace(fn);
      if (preserved.size() > static_cast<uint64_t>(MaxBackups)) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }

  // Age rule: backups stamped strictly before now - MaxAge days go. An
  // integer millisecond stamp is before the instant c exactly when it is
  // before c rounded up to the millisecond.
  if (MaxAge > 0) {
    using namespace std::chrono;
    constexpr __int128 kDayMs = 86'400'000;
    const __int128 now = ceil<milliseconds>(Sys.currentTime()).time_since_epoch().count();
    const __int128 cutoff = now - static_cast<__int128>(MaxAge) * kDayMs;
    if (cutoff > INT64_MIN) {  // otherwise no stamp can be older than the cutoff
      const MilliTime cut{milliseconds(static_cast<int64_t>(cutoff))};
      std::vector<logInfo> remaining;
      for (auto& f : files) {
        if (f.timestamp < cut) {
          remove.push_back(std::move(f));
        } else {
          remaining.push_back(std::move(f));
        }
      }
      files = std::move(remaining);
    }
  }

  if (Compress) {
    for (auto& f : files) {
      if (!std::string_view(f.name).ends_with(".gz")) compress.push_back(std::move(f));
    }
  }

  const std::string logDir = dir();
  Error first;
  for (const auto& f : remove) {
    const std::string path = joinPath(logDir, f.name);
    if (int r = Sys.osRemove(path); r < 0 && !first) first = fsError("remove", path, r);
  }
  for (const auto& f : compress) {
    const std::string path = joinPath(logDir, f.name);
    if (Error err = compressLogFile(Sys, path, path + ".gz"); err && !first) first = err;
  }
  return first;
}

errors::Result<std::vector<logInfo>> Logger::oldLogFiles() {
  const std::string logDir = dir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(logDir.c_str()), &::closedir);
  if (!d) return Errorf("can't read log file directory: %s", fsError("open", logDir, -errno).message().c_str());
  const auto [prefix, ext] = prefixAndExt();
  const std::string gzExt = ext + ".gz";
  std::vector<logInfo> files;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return Errorf("can't read log file directory: %s", fsError("readdirent", logDir, -errno).message().c_str());
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) continue;
    auto t = timeFromName(name, prefix, ext);
    if (!t) t = timeFromName(name, prefix, gzExt);
    if (t) files.push_back(logInfo{std::string(name), *t});
  }
  std::sort(files.begin(), files.end(), byFormatTime());
  return files;
}

// ---------------------------------------------------------------------------
// Compression.

namespace {

// Closes a descriptor through sys.osClose when it goes out of scope,
// ignoring the result.
class fdCloser {
 public:
  fdCloser(const System& sys, int fd) : sys(sys), fd_(fd) {}
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  ~fdCloser() {
    if (fd_ >= 0) (void)sys.osClose(fd_);
  }
  int get() const { return fd_; }
  // Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  const System& sys;
  int fd_;
};

// Writes all of buf to fd; an error text on failure.
Error writeFull(const System& sys, int fd, const std::string& path, const unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = sys.osWrite(fd, buf, n);
    if (r == -EINTR) continue;
    if (r < 0) return fsError("write", path, static_cast<int>(r));
    if (r == 0) return Errorf("write %s: short write", path.c_str());
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return Error();
}

// Streams src through a gzip compressor into dst: default level, no name,
// no comment, modification time 0, operating system 255 (unknown).
Error gzipCopy(const System& sys, int src, const std::string& srcPath, int dst, const std::string& dstPath) {
  // Every compressed chunk goes out whole, or the copy fails with writeFull's error.
  class FileSink : public io::Writer {
   public:
    FileSink(const System& sys, int fd, const std::string& path) : sys_(sys), fd_(fd), path_(path) {}
    io::WriteResult Write(std::string_view p) override {
      if (Error err = writeFull(sys_, fd_, path_, reinterpret_cast<const unsigned char*>(p.data()), p.size())) {
        return {0, err};
      }
      return {p.size(), {}};
    }

   private:
    const System& sys_;
    int fd_;
    const std::string& path_;
  } out(sys, dst, dstPath);
  const auto read = [&](std::span<unsigned char> buf) -> errors::Result<size_t> {
    for (;;) {
      ssize_t r = ::read(src, buf.data(), buf.size());
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return fsError("read", srcPath, -errno);
    }
  };
  return io::GzipStream(read, out);
}

}  // namespace

Error compressLogFile(const System& sys, const std::string& src, const std::string& dst) {
  int srcFd = sys.osOpen(src, O_RDONLY | O_CLOEXEC, 0);
  if (srcFd < 0) return Errorf("failed to open log file: %s", fsError("open", src, srcFd).message().c_str());
  fdCloser in(sys, srcFd);

  struct stat st;
  if (int r = sys.osStat(src, &st); r < 0) {
    return Errorf("failed to stat log file: %s", fsError("stat", src, r).message().c_str());
  }
  if (Error err = chown(sys, dst, st)) return Errorf("failed to chown compressed log file: %s", err.message().c_str());

  int dstFd = sys.osOpen(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (dstFd < 0) {
    return Errorf("failed to open compressed log file: %s", fsError("open", dst, dstFd).message().c_str());
  }
  fdCloser out(sys, dstFd);

  // From here on a failure leaves no partial compressed file behind.
  Error err = gzipCopy(sys, in.get(), src, out.get(), dst);
  // The plain backup goes only once its twin is safely on disk.
  if (!err && ::fsync(out.get()) != 0) err = fsError("sync", dst, -errno);
  if (!err) {
    if (int r = sys.osClose(out.release()); r < 0) err = fsError("close", dst, r);
  }
  if (!err) {
    (void)sys.osClose(in.release());
    if (int r = sys.osRemove(src); r < 0) err = fsError("remove", src, r);
  }
  if (err) {
    (void)sys.osRemove(dst);
    return Errorf("failed to compress log file: %s", err.message().c_str());
  }
  return Error();
}

}  // namespace quorle::logger::rollfile
