/*
 * Checks the rotating log file from its name helpers, through writing and rotation, to cleanup,
 * compression and the background worker. The fixture gives a test its own directory, a known umask
 * and a clock set by hand, so that backup names can be written out in full. Failures come from
 * replacing single calls in a Logger's System, often for one path or one call, while the rest go
 * on to the real system. Cleanup runs either on the test's own thread through the peer or on the
 * worker; in the second case DrainMill has to come before the results are looked at.
 */
#include "pkg/logger/rollfile/rollfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace quorle::logger::rollfile {

// Reaches the Logger's internals: the cleanup pass, the listing, the state.
struct LoggerTestPeer {
  // Runs the pass on the calling thread, without the worker, so that a test gets its error and can
  // check the directory as soon as it returns.
  static errors::Error millRunOnce(Logger& l) { return l.millRunOnce(); }
  static errors::Result<std::vector<logInfo>> oldLogFiles(Logger& l) { return l.oldLogFiles(); }
  // Takes mu_ as a caller inside Write or Rotate would hold it; the first request also starts the
  // worker, whose pointer workerStarted reads under the same lock.
  static void mill(Logger& l) {
    std::lock_guard<std::mutex> lock(l.mu_);
    l.mill();
  }
  static bool isOpen(Logger& l) {
    std::lock_guard<std::mutex> lock(l.mu_);
    return l.file_ >= 0;
  }
  static int64_t size(Logger& l) {
    std::lock_guard<std::mutex> lock(l.mu_);
    return l.size_;
  }
  // Takes no lock although max() asks for mu_, so keep it to loggers that no other thread is
  // using.
  static int64_t max(Logger& l) { return l.max(); }
  static bool workerStarted(Logger& l) {
    std::lock_guard<std::mutex> lock(l.mu_);
    return l.millCh_ != nullptr;
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Peer = LoggerTestPeer;

// Builds a UTC instant. The separate microseconds let a test place a moment between two
// milliseconds: ms 123 and us 987 give 123.987 ms past the second, which a backup name must show
// as 123.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0, int us = 0) {
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms) +
         microseconds(us);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set again after closing because open(2) filters it through the umask and ignores it
// for a file that already exists. An ASSERT that fails here leaves this helper only; the calling
// test goes on.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sorted because directory_iterator promises no order. Backups of one log then come oldest first,
// since their stamps have a fixed width, and stand before the current file, since '-' sorts before
// '.'.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The keyword `struct` is needed because a function named stat hides the type. EXPECT is used
// since ASSERT cannot stand in a function that returns a value; on failure the caller gets an
// all-zero status.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Replaces every "$X" in `s` by vars' value for X.
std::string expand(std::string s, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [k, v] : vars) {
    // Searches from the start after each replacement, so a value must not contain its own key or
    // the loop would not end.
    for (size_t pos; (pos = s.find(k)) != std::string::npos;) s.replace(pos, k.size(), v);
  }
  return s;
}

// The state shared by the tests on real files. The clock in sys_ points back to this object, so a
// logger set up by configure must not outlive the fixture; the tests keep their loggers as locals.
class RollfileTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "rollfileXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process. It is fixed so that the modes of created files and
    // directories can be compared exactly, and TearDown puts the old one back.
    oldMask_ = ::umask(022);
    setNow(at(2024, 3, 5, 14, 7, 9, 123, 987));
    sys_.currentTime = [this] { return Time(Time::duration(now_.load())); };
  }
  void TearDown() override {
    ::umask(oldMask_);
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void setNow(Time t) { now_.store(t.time_since_epoch().count()); }
  Time now() const { return Time(Time::duration(now_.load())); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // A logger over <dir>/quorle-exporter.log, on the test's clock.
  void configure(Logger& l) {
    l.Filename = path("quorle-exporter.log");
    l.Sys = sys_;
  }

  // The system's calls and the test's clock, set at now_.
  System sys_;
  std::string dir_;
  mode_t oldMask_ = 022;
  // Holds the clock as a plain tick count, so that threads can read it while it changes and the
  // two-writer test can advance it with fetch_add.
  std::atomic<Time::rep> now_{0};
};

// ---------------------------------------------------------------------------
// Names

TEST(RollfilePathTest, CleanDirJoin) {
  struct {
    // `dir` is the directory part before cleaning, and the loop cleans it before comparing:
    // "a/b/../c.log" has "a/b/..", which becomes "a". In "./a/" the last element is the empty one
    // after the slash, so the directory is "a" and not ".".
    std::string in, clean, dir;
  } cases[] = {
      {"", ".", "."},
      {"x.log", "x.log", "."},
      {"../logs/quorle-exporter.log", "../logs/quorle-exporter.log", "../logs"},
      {"/var//log/./a.log", "/var/log/a.log", "/var/log"},
      {"/x.log", "/x.log", "/"},
      {"a/b/../c.log", "a/c.log", "a/b/.."},  // the directory part is cleaned on its own
      {"a/../../c", "../c", "a/../.."},
      {"/../x", "/x", "/.."},
      {"./a/", "a", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirPath(c.in), cleanPath(c.dir)) << c.in;
  }
  EXPECT_EQ(joinPath(".", "x-1.log"), "x-1.log");
  EXPECT_EQ(joinPath("../logs", "x-1.log"), "../logs/x-1.log");
  EXPECT_EQ(joinPath("/", "x"), "/x");
  // An empty directory must add no slash, which would turn a relative name into one under the
  // root.
  EXPECT_EQ(joinPath("", "x"), "x");
}

TEST(RollfilePathTest, DefaultFilename) {
  struct {
    // An empty tmpdir falls back to /tmp and an empty invocation to quorle-exporter. The result is
    // a clean path, so the slash at the end of "/var/tmp/" and the double one in "rel//dir" must
    // not show up in it.
    std::string tmpdir, invocation, want;
  } cases[] = {
      {"", "/usr/local/bin/quorle-exporter", "/tmp/quorle-exporter-rollfile.log"},
      {"/var/tmp/", "./prog", "/var/tmp/prog-rollfile.log"},
      {"rel//dir", "prog", "rel/dir/prog-rollfile.log"},
      {"", "", "/tmp/quorle-exporter-rollfile.log"},  // no invocation name at all
  };
  for (const auto& c : cases) EXPECT_EQ(defaultFilename(c.tmpdir, c.invocation), c.want) << c.invocation;
}

TEST(RollfilePathTest, BackupNames) {
  // The instant lies 987 microseconds past the millisecond, so rounding instead of truncating
  // would turn .123 into .124 in the names below.
  const Time t = at(2024, 3, 5, 14, 7, 9, 123, 987);
  struct {
    std::string name;
    Time t;
    std::string want;
  } cases[] = {
      {"../logs/quorle-exporter.log", t, "../logs/quorle-exporter-2024-03-05T14-07-09.123.log"},
      {"x.log", t, "x-2024-03-05T14-07-09.123.log"},
      {"/tmp/quorle-exporter-rollfile.log", t, "/tmp/quorle-exporter-rollfile-2024-03-05T14-07-09.123.log"},
      {"/var/log/noext", t, "/var/log/noext-2024-03-05T14-07-09.123"},
      {"a.b.c", t, "a.b-2024-03-05T14-07-09.123.c"},
      // Milliseconds are truncated, never carried into the next second.
      {"x.log", at(2024, 3, 5, 14, 7, 9, 999, 900), "x-2024-03-05T14-07-09.999.log"},
      {"x.log", at(1999, 12, 31, 23, 59, 59, 999, 999), "x-1999-12-31T23-59-59.999.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupNameAt(c.name, false, c.t), c.want) << c.name;
}

TEST(RollfilePathTest, LocalTimeBackupNames) {
  const char* old = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer from getenv; afterwards `old` is
  // only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("TZ", "XST-3", 1);  // three hours east of UTC, no daylight saving
  ::tzset();
  // The hour is chosen to cross midnight: 22:07 UTC is 01:07 on the next day in this zone, so the
  // date has to be taken in local time as well as the hour.
  const Time t = at(2024, 3, 5, 22, 7, 9, 123, 400);
  EXPECT_EQ(backupNameAt("x.log", true, t), "x-2024-03-06T01-07-09.123.log");
  EXPECT_EQ(backupNameAt("x.log", false, t), "x-2024-03-05T22-07-09.123.log");
  // The name's local wall-clock time is read back as UTC.
  auto read = timeFromName("x-2024-03-06T01-07-09.123.log", "x-", ".log");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, floor<milliseconds>(t) + hours(3));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(RollfilePathTest, TimeFromName) {
  // The prefix is checked first, then the extension, and what lies between them is parsed.
  // "quorle-exporter.log" lacks the hyphen and so fails on the prefix. The stamp is exactly 23
  // characters, so milliseconds of two or four digits must fail, as must dates that the calendar
  // lacks, such as 29 February 2023.
  const std::string p = "quorle-exporter-", e = ".log";
  struct {
    std::string name, prefix, ext;
    // The value "parse" accepts any message that contains "parsing time"; other non-empty values
    // must equal the whole message.
    std::string wantErr;  // empty: parses
    MilliTime want;
  } cases[] = {
      {"quorle-exporter-2024-03-05T14-07-09.123.log", p, e, "",
       MilliTime(sys_days(2024y / 3 / 5)) + 14h + 7min + 9s + 123ms},
      {"quorle-exporter-2024-02-29T00-00-00.000.log", p, e, "", MilliTime(sys_days(2024y / 2 / 29))},
      {"quorle-exporter-0000-01-01T00-00-00.000.log", p, e, "", MilliTime(sys_days(year(0) / 1 / 1))},
      {"quorle-exporter-9999-12-31T23-59-59.999.log", p, e, "",
       MilliTime(sys_days(year(9999) / 12 / 31)) + 23h + 59min + 59s + 999ms},
      {"quorle-exporter-2024-03-05T14-07-09.123.log.gz", p, e + ".gz", "",
       MilliTime(sys_days(2024y / 3 / 5)) + 14h + 7min + 9s + 123ms},
      {"x-2024-03-05T14-07-09.123", "x-", "", "", MilliTime(sys_days(2024y / 3 / 5)) + 14h + 7min + 9s + 123ms},
      {"other-2024-03-05T14-07-09.123.log", p, e, "mismatched prefix", {}},
      {"quorle-exporter-2024-03-05T14-07-09.123.txt", p, e, "mismatched extension", {}},
      {"quorle-exporter-2024-03-05T14-07-09.123.log.gz", p, e, "mismatched extension", {}},
      {"a-b.log", "a-", "-b.log", "mismatched extension", {}},  // prefix and extension overlap
      {"quorle-exporter.log", p, e, "mismatched prefix", {}},
      {"quorle-exporter-.log", p, e, "parse", {}},
      {"quorle-exporter-2024-13-05T14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2023-02-29T14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-04-31T14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-00-05T14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-00T14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T24-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T14-60-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T14-07-60.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T14:07:09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05 14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T14-07-09.12.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T14-07-09.1234.log", p, e, "parse", {}},
      {"quorle-exporter-2024-03-05T14-07-09,123.log", p, e, "parse", {}},
      {"quorle-exporter-2024-3-05T14-07-09.123.log", p, e, "parse", {}},
      {"quorle-exporter-+024-03-05T14-07-09.123.log", p, e, "parse", {}},
  };
  for (const auto& c : cases) {
    auto got = timeFromName(c.name, c.prefix, c.ext);
    if (c.wantErr.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else if (c.wantErr == "parse") {
      EXPECT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().message().find("parsing time"), std::string::npos) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
  }
}

TEST(RollfilePathTest, EveryWrittenNameParsesBack) {
  // The outer dates lie near the ends of what a 64-bit nanosecond clock can hold. The one in 1678
  // is before the epoch and 1 ms past a whole second, so splitting off the milliseconds must round
  // down; rounding towards zero would leave a remainder of -999.
  for (Time t : {at(2024, 3, 5, 14, 7, 9, 123, 987), at(1970, 1, 1, 0, 0, 0), at(2262, 4, 11, 0, 0, 0),
                 at(1678, 1, 1, 0, 0, 0, 1)}) {
    std::string name = backupNameAt("/d/app.log", false, t);
    // timeFromName wants the bare file name, so the three characters of "/d/" are cut off.
    auto got = timeFromName(name.substr(3), "app-", ".log");
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, floor<milliseconds>(t)) << name;
  }
}

TEST(RollfilePathTest, ByFormatTimeSortsNewestFirst) {
  // The input is in neither ascending nor descending order, so a comparison that is reversed or
  // has no effect fails.
  std::vector<logInfo> v = {{"b", MilliTime(2ms)}, {"a", MilliTime(1ms)}, {"c", MilliTime(3ms)}};
  std::sort(v.begin(), v.end(), byFormatTime());
  EXPECT_EQ(v[0].name, "c");
  EXPECT_EQ(v[1].name, "b");
  EXPECT_EQ(v[2].name, "a");
}

// ---------------------------------------------------------------------------
// Writing and rotating

TEST_F(RollfileTest, FirstWriteCreatesFileAndDirectories) {
  Logger l;
  l.Filename = path("a/b/app.log");
  auto r = l.Write("hello\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 6u);
  EXPECT_EQ(readFile(path("a/b/app.log")), "hello\n");
  // The mask 07777 drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky. The fixture's umask of 022 takes nothing away from 0600.
  EXPECT_EQ(statOf(path("a/b/app.log")).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(path("a")).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(path("a/b")).st_mode & 07777, 0755u);
  EXPECT_EQ(Peer::size(l), 6);
}

TEST_F(RollfileTest, LimitFollowsMaxSize) {
  struct {
    // Zero stands for the default: 100 * 1048576 = 104857600. A negative setting keeps its sign,
    // and a product too large for int64_t must stop at the nearer end of the range instead of
    // overflowing.
    int64_t maxSize, want;
  } cases[] = {{0, 104857600}, {10, 10485760}, {1, 1048576}, {-1, -1048576}, {INT64_MAX, INT64_MAX},
               {INT64_MIN, INT64_MIN}};
  for (const auto& c : cases) {
    Logger l;
    l.MaxSize = c.maxSize;
    EXPECT_EQ(Peer::max(l), c.want) << c.maxSize;
  }
}

TEST_F(RollfileTest, WriteLongerThanLimitFailsWithoutOpening) {
  struct {
    // The first row is one byte over 10 * 1048576 = 10485760. With a limit below zero even an
    // empty write counts as too long. The length has to be checked before anything is opened, so
    // neither a file nor a cleanup request may result.
    int64_t maxSize;
    size_t length;
    std::string want;
  } cases[] = {
      {10, 10485761, "write length 10485761 exceeds maximum file size 10485760"},
      {-1, 0, "write length 0 exceeds maximum file size -1048576"},
      {-1, 5, "write length 5 exceeds maximum file size -1048576"},
  };
  for (const auto& c : cases) {
    Logger l;
    configure(l);
    l.MaxSize = c.maxSize;
    std::string p(c.length, 'x');
    auto r = l.Write(p);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_FALSE(exists(l.Filename));
    EXPECT_FALSE(Peer::workerStarted(l)) << "no cleanup pass may be requested";
  }
}

TEST_F(RollfileTest, FileFillsToExactlyTheLimitThenRotates) {
  Logger l;
  configure(l);
  l.MaxSize = 1;
  std::string full(megabyte, 'a');
  auto r = l.Write(full);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(statOf(l.Filename).st_size, megabyte);
  EXPECT_EQ(listDir(dir_).size(), 1u);

  // The file is exactly full, which alone does not rotate it. This byte would make 1048577, one
  // past the limit, so the rotation happens now and the byte starts the new file.
  r = l.Write("b");
  ASSERT_FALSE(r.err) << r.err.message();
  const std::string backup = path("quorle-exporter-2024-03-05T14-07-09.123.log");
  EXPECT_EQ(statOf(backup).st_size, megabyte);
  EXPECT_EQ(readFile(l.Filename), "b");
  EXPECT_EQ(Peer::size(l), 1);
}

TEST_F(RollfileTest, WriteThatWouldPassLimitGoesWholeToNewFile) {
  Logger l;
  configure(l);
  l.MaxSize = 1;
  std::string first(megabyte - 10, 'a');
  ASSERT_FALSE(l.Write(first).err);
  ASSERT_FALSE(l.Write(std::string(10, 'b')).err);  // exactly to the limit: no rotation
  EXPECT_EQ(listDir(dir_).size(), 1u);
  // 1048576 + 2 is past the limit, so both bytes belong in the new file and the backup ends with
  // the last 'b'.
  ASSERT_FALSE(l.Write("cc").err);
  EXPECT_EQ(readFile(l.Filename), "cc");
  EXPECT_EQ(readFile(path("quorle-exporter-2024-03-05T14-07-09.123.log")), first + std::string(10, 'b'));
}

TEST_F(RollfileTest, EmptyWriteOpensOrCreatesTheFile) {
  Logger l;
  configure(l);
  // There are no bytes to write, but the file is still created and stays open, as after any other
  // successful write.
  auto r = l.Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(exists(l.Filename));
  EXPECT_EQ(statOf(l.Filename).st_size, 0);
  EXPECT_TRUE(Peer::isOpen(l));
}

// At start-up an existing file is appended to unless its size plus the first
// write reaches the limit (greater-or-equal), when it becomes a backup first.
TEST_F(RollfileTest, StartUpAppendsOrRotatesExistingFile) {
  // The start-up check is stricter than the one between writes: 1048566 existing bytes plus 10
  // make exactly 1048576 and rotate here, while a logger that already has the file open may fill
  // it to that very size.
  struct {
    const char* name;
    int64_t existing;
    size_t first;
    bool rotated;
  } cases[] = {
      {"small", 100, 10, false},
      {"one below the limit", megabyte - 11, 10, false},
      {"reaches the limit", megabyte - 10, 10, true},
      {"already past", megabyte + 5, 1, true},
      {"empty write on a full file", megabyte, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so the cases share one backup name and a backup left by an earlier
    // case would spoil the next.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Logger l;
    configure(l);
    l.MaxSize = 1;
    const std::string old(static_cast<size_t>(c.existing), 'o');
    writeFile(l.Filename, old, 0640);
    const std::string p(c.first, 'n');
    auto r = l.Write(p);
    ASSERT_FALSE(r.err) << r.err.message();
    const std::string backup = path("quorle-exporter-2024-03-05T14-07-09.123.log");
    if (c.rotated) {
      EXPECT_EQ(readFile(backup), old);
      EXPECT_EQ(readFile(l.Filename), p);
      EXPECT_EQ(Peer::size(l), static_cast<int64_t>(c.first));
    } else {
      EXPECT_FALSE(exists(backup));
      EXPECT_EQ(readFile(l.Filename), old + p);
      // The count must start from the bytes found in the file; starting at zero would let the file
      // outgrow the limit by that amount.
      EXPECT_EQ(Peer::size(l), c.existing + static_cast<int64_t>(c.first));
    }
  }
}

TEST_F(RollfileTest, RotationCarriesModeOwnerAndGroup) {
  Logger l;
  configure(l);
  writeFile(l.Filename, "old\n", 0640);
  // Giving a file to another owner needs root. Without it the file keeps the test's own ids, and
  // the comparisons of before and after still hold.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(l.Filename.c_str(), 1234, 2345), 0);
  }
  const struct stat before = statOf(l.Filename);

  std::vector<std::tuple<std::string, uid_t, gid_t>> chowned;
  // Records the request and passes it on, so that both the arguments and the effect on the file
  // can be checked.
  l.Sys.osChown = [&](const std::string& p, uid_t u, gid_t g) {
    chowned.emplace_back(p, u, g);
    return systemChown(p, u, g);
  };
  ASSERT_FALSE(l.Rotate());
  ASSERT_FALSE(l.Write("new\n").err);

  const struct stat after = statOf(l.Filename);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 2345u);
  }
  // The owner is set once, when the rotation creates the file; the Write that follows must not ask
  // for it again.
  ASSERT_EQ(chowned.size(), 1u);
  EXPECT_EQ(chowned[0], std::make_tuple(l.Filename, before.st_uid, before.st_gid));
  EXPECT_EQ(readFile(path("quorle-exporter-2024-03-05T14-07-09.123.log")), "old\n");
  EXPECT_EQ(readFile(l.Filename), "new\n");
}

TEST_F(RollfileTest, RotateWithoutFileCreatesEmptyFileAndNoBackup) {
  Logger l;
  configure(l);
  // With no earlier file there is nothing to rename and no mode to carry over, so the new file
  // gets the default 0600.
  ASSERT_FALSE(l.Rotate());
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"quorle-exporter.log"});
  EXPECT_EQ(statOf(l.Filename).st_size, 0);
  EXPECT_EQ(statOf(l.Filename).st_mode & 07777, 0600u);
}

TEST_F(RollfileTest, WriteAfterCloseReopensAndAppends) {
  Logger l;
  configure(l);
  ASSERT_FALSE(l.Write("one\n").err);
  ASSERT_FALSE(l.Close());
  EXPECT_FALSE(Peer::isOpen(l));
  ASSERT_FALSE(l.Close()) << "closing twice is harmless";
  ASSERT_FALSE(l.Write("two\n").err);
  EXPECT_EQ(readFile(l.Filename), "one\ntwo\n");
  // Four bytes found on reopening plus four written; the size is taken up again from the file and
  // not from zero.
  EXPECT_EQ(Peer::size(l), 8);
}

TEST_F(RollfileTest, FileThatCannotBeAppendedToIsRotatedSilently) {
  Logger l;
  configure(l);
  writeFile(l.Filename, "old\n", 0600);
  l.Sys.osOpen = [&](const std::string& p, int flags, mode_t mode) {
    // An existing file is opened with O_APPEND but without O_CREAT, so the flags single out that
    // opening and creating the fresh file still works. The caller must see no error: the old file
    // becomes a backup and the line goes to a new one.
    if ((flags & O_APPEND) && !(flags & O_CREAT)) return -EACCES;  // the reopening only
    return systemOpen(p, flags, mode);
  };
  auto r = l.Write("new\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(readFile(path("quorle-exporter-2024-03-05T14-07-09.123.log")), "old\n");
  EXPECT_EQ(readFile(l.Filename), "new\n");
}

// Two processes writing one log file (the service, and the binary run by
// hand beside it): every line of both arrives whole, once, and none is
// overwritten, with rotations by both on the way. Two Loggers stand for the
// two processes: each has a descriptor and a size count of its own.
TEST_F(RollfileTest, TwoWritersOfOneFileKeepEveryLine) {
  // Every reading of the clock a millisecond later, so that each rotation
  // gets a backup name of its own.
  sys_.currentTime = [this] {
    // fetch_add returns the value before the step, so two threads cannot be given the same
    // instant; the cast turns 1 ms into the clock's own ticks.
    return Time(Time::duration(now_.fetch_add(duration_cast<Time::duration>(1ms).count())));
  };
  constexpr int kLines = 2000;
  // The letter and the number make every line different, so a lost, torn or doubled line can be
  // told from the others.
  const auto line = [](char who, int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c %05d the quick brown fox jumps\n", who, i);
    return std::string(buf);
  };
  Logger a, b;
  for (Logger* l : {&a, &b}) {
    configure(*l);
    l->MaxSize = 1;
    // A line is 34 bytes, so 120 of one writer's lines (4080 bytes) fit in 4096 and the next would
    // pass the limit; 2000 lines each therefore force many rotations on both sides.
    l->Megabyte = 4096;  // rotations every 4 KiB
  }
  // Both start together and take turns often, so that their writes
  // interleave in every file.
  std::atomic<int> ready{0};
  const auto writeAll = [&](Logger& l, char who) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kLines; ++i) {
      ASSERT_FALSE(l.Write(line(who, i)).err);
      if (i % 8 == 0) std::this_thread::yield();
    }
  };
  std::thread other([&] { writeAll(b, 'B'); });
  writeAll(a, 'A');
  // Both writers must be done before the directory is read, or lines still on their way would seem
  // lost.
  other.join();

  std::multiset<std::string> found;
  // Reads the backups as well as the current file, since a line may have landed in any of them. No
  // cleanup limit is set, so no backup has been removed. getline drops the newline, which is added
  // back to match `line`.
  for (const std::string& name : listDir(dir_)) {
    std::istringstream in(readFile(path(name)));
    for (std::string l; std::getline(in, l);) found.insert(l + "\n");
  }
  // A multiset keeps duplicates; in a plain set a line that was written twice would go unnoticed.
  std::multiset<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    want.insert(line('A', i));
    want.insert(line('B', i));
  }
  EXPECT_EQ(found.size(), want.size());
  EXPECT_TRUE(found == want) << "lines lost, torn or doubled";
  EXPECT_GT(listDir(dir_).size(), 10u) << "both writers rotated";
}

TEST_F(RollfileTest, DefaultFileNameUsesTmpdirAndProgramName) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  {
    // The logger lives in a block of its own while TMPDIR points at the test's directory, because
    // its default file name comes from the environment. Filename is left empty, so configure is
    // not used.
    Logger l;
    l.Sys = sys_;
    ASSERT_FALSE(l.Write("x").err);
    ASSERT_FALSE(l.Rotate());
    // glibc keeps the program's invocation, possibly with a path, in program_invocation_name; just
    // its last element goes into the log's name.
    const std::string prog = fs::path(program_invocation_name).filename().string();
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{prog + "-rollfile-2024-03-05T14-07-09.123.log",
                                                       prog + "-rollfile.log"}));
    EXPECT_EQ(readFile(path(prog + "-rollfile-2024-03-05T14-07-09.123.log")), "x");
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Two rotations within one millisecond: the second backup takes the next free
// millisecond instead of overwriting the first.
TEST_F(RollfileTest, RotationsInOneMillisecondKeepEveryBackup) {
  Logger l;
  configure(l);
  ASSERT_FALSE(l.Write("first\n").err);
  ASSERT_FALSE(l.Rotate());
  ASSERT_FALSE(l.Write("second\n").err);
  ASSERT_FALSE(l.Rotate());
  ASSERT_FALSE(l.Write("third\n").err);
  // The clock still says .123. The names .123 and .124 are taken by now, so this backup moves on
  // to .125.
  ASSERT_FALSE(l.Rotate());
  EXPECT_EQ(readFile(path("quorle-exporter-2024-03-05T14-07-09.123.log")), "first\n");
  EXPECT_EQ(readFile(path("quorle-exporter-2024-03-05T14-07-09.124.log")), "second\n");
  EXPECT_EQ(readFile(path("quorle-exporter-2024-03-05T14-07-09.125.log")), "third\n");

  auto listed = Peer::oldLogFiles(l);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "quorle-exporter-2024-03-05T14-07-09.125.log");
  EXPECT_EQ((*listed)[2].name, "quorle-exporter-2024-03-05T14-07-09.123.log");
}

// Every failure of the rotating file, with the error it returns and what it
// leaves behind. $F is the current file, $D the directory, $B the backup.
TEST_F(RollfileTest, FailuresReturnTheirErrors) {
  // One way to fail. `want` is the full error text after expansion, and `check` may be null when
  // nothing further needs looking at.
  struct Case {
    const char* name;
    // Prepares the logger (whose file exists with "old\n") and its calls.
    std::function<void(RollfileTest&, Logger&)> setup;
    bool rotate;  // the action: Rotate, else Write("new\n")
    bool backupMade;
    std::string want;
    std::function<void(RollfileTest&, Logger&)> check;
  };
  // Declared outside the table because a replaced call counts in it by reference after setup has
  // returned.
  int calls = 0;
  const Case cases[] = {
      {"status query fails",
       [](RollfileTest&, Logger& l) {
         // Keeps its own copy of the file name and fails for that path alone; queries about other
         // paths, such as the directory, get real answers.
         l.Sys.osStat = [f = l.Filename](const std::string& p, struct stat* st) {
           if (p == f) return -EACCES;
           return ::stat(p.c_str(), st) == 0 ? 0 : -errno;
         };
       },
       false, false, "error getting log file info: stat $F: Permission denied",
       [](RollfileTest&, Logger& l) { EXPECT_EQ(readFile(l.Filename), "old\n"); }},
      {"directories cannot be created",
       [](RollfileTest& t, Logger& l) {
         // A regular file where a directory is needed makes the real mkdir fail, so no call has to
         // be replaced.
         writeFile(t.path("blocker"), "");
         l.Filename = t.path("blocker/sub/app.log");
       },
       true, false, "can't make directories for new logfile: mkdir $D/blocker: Not a directory", nullptr},
      {"rename fails",
       [](RollfileTest&, Logger& l) {
         l.Sys.osRename = [](const std::string&, const std::string&) { return -EACCES; };
       },
       true, false, "can't rename log file: rename $F $B: Permission denied",
       [](RollfileTest& t, Logger& l) {
         EXPECT_EQ(readFile(l.Filename), "old\n");
         // The file made before the test is the sole entry: after a failed rename no backup and no
         // second file may appear.
         EXPECT_EQ(listDir(t.dir_).size(), 1u);
       }},
      {"creating the new file fails",
       [&](RollfileTest&, Logger& l) {
         l.Sys.osOpen = [f = l.Filename](const std::string& p, int flags, mode_t mode) {
           // Fails just the creation of the new file. By then the old one has been renamed, so its
           // content is in the backup and there is no current file.
           if (p == f && (flags & O_CREAT)) return -EROFS;
           return systemOpen(p, flags, mode);
         };
       },
       true, true, "open $F: Read-only file system",
       [](RollfileTest&, Logger& l) { EXPECT_FALSE(exists(l.Filename)); }},
      {"changing the owner fails",
       [](RollfileTest&, Logger& l) { l.Sys.osChown = [](const std::string&, uid_t, gid_t) { return -EPERM; }; },
       true, true,
       "chown $F: Operation not permitted",
       [&](RollfileTest&, Logger& l) {
         EXPECT_EQ(readFile(l.Filename), "");
         // The next write appends to the file made and does not try the owner again.
         int chowns = 0;
         // Swaps the failing call for one that counts. The new file already exists, so the next
         // Write opens it as it would any existing file and leaves its owner alone.
         l.Sys.osChown = [&](const std::string&, uid_t, gid_t) { return ++chowns, 0; };
         ASSERT_FALSE(l.Write("later\n").err);
         EXPECT_EQ(readFile(l.Filename), "later\n");
         EXPECT_EQ(chowns, 0);
       }},
      {"opening the new file fails",
       [&](RollfileTest&, Logger& l) {
         calls = 0;
         l.Sys.osOpen = [&, f = l.Filename](const std::string& p, int flags, mode_t mode) {
           // A rotation opens the new path with O_CREAT twice: first to create it with the old
           // file's mode and owner, then to write to it. Letting the first through and failing the
           // second leaves an empty file behind.
           if (p == f && (flags & O_CREAT) && ++calls == 2) return -EMFILE;
           return systemOpen(p, flags, mode);
         };
       },
       true, true, "can't open new logfile: open $F: Too many open files",
       [](RollfileTest&, Logger& l) { EXPECT_EQ(readFile(l.Filename), ""); }},
      {"closing the current file fails",
       [&](RollfileTest&, Logger& l) {
         // Opens the file first; without an open descriptor Rotate would have nothing to close and
         // could not meet this failure.
         ASSERT_FALSE(l.Write("a").err);
         // Closes the descriptor for real before reporting the error, because osClose promises to
         // release it either way; otherwise the test would leak it.
         l.Sys.osClose = [](int fd) { return systemClose(fd), -EIO; };
       },
       true, false, "close $F: Input/output error",
       [&](RollfileTest& t, Logger& l) {
         l.Sys.osClose = systemClose;
         EXPECT_EQ(listDir(t.dir_).size(), 1u) << "no backup";
         ASSERT_FALSE(l.Write("b").err);
         // The failed close stopped the rotation before the rename, so the file is still in place
         // and the next write goes on at its end.
         EXPECT_EQ(readFile(l.Filename), "old\nab");
       }},
      {"the write fails",
       [](RollfileTest&, Logger& l) { l.Sys.osWrite = [](int, const void*, size_t) -> ssize_t { return -ENOSPC; }; },
       false, false,
       "write $F: No space left on device",
       [](RollfileTest&, Logger& l) {
         EXPECT_TRUE(Peer::isOpen(l));
         EXPECT_EQ(readFile(l.Filename), "old\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Logger l;
    configure(l);
    writeFile(l.Filename, "old\n");
    // Runs after the file is written, because a setup may copy the logger's Filename into a
    // replaced call or point it elsewhere.
    c.setup(*this, l);
    // The clock stands still, so this is the very name the rotation has to choose; it is worked
    // out after setup, which may have changed Filename.
    const std::string backup = backupNameAt(l.Filename, false, now());
    errors::Error err;
    if (c.rotate) {
      err = l.Rotate();
    } else {
      auto r = l.Write("new\n");
      EXPECT_EQ(r.n, 0u);
      err = r.err;
    }
    EXPECT_EQ(err.message(), expand(c.want, {{"$F", l.Filename}, {"$D", dir_}, {"$B", backup}}));
    // The other failures must leave no file open, so that the next Write starts again by opening
    // one. A failed write keeps its descriptor, as the file itself is still usable.
    if (std::string(c.name) != "the write fails") {
      EXPECT_FALSE(Peer::isOpen(l));
    }
    if (c.backupMade) {
      EXPECT_EQ(readFile(backup), "old\n") << "the backup was made";
    }
    if (c.check) c.check(*this, l);
  }
}

// A disk that fills up part-way through a write: the count written comes back
// with the error, the size includes it, and writing resumes once space returns.
TEST_F(RollfileTest, FullDiskReturnsCountAndRecovers) {
  Logger l;
  configure(l);
  ASSERT_FALSE(l.Write("old\n").err);
  // Three bytes fit and then the disk is full. The first call takes "abc" and the next one fails,
  // so the count is 3 and the size 4 + 3 = 7.
  size_t room = 3;
  l.Sys.osWrite = [&](int fd, const void* buf, size_t n) -> ssize_t {
    if (room == 0) return -ENOSPC;
    ssize_t r = systemWrite(fd, buf, std::min(n, room));
    room -= static_cast<size_t>(r);
    return r;
  };
  auto r = l.Write("abcdef\n");
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.err.message(), "write " + l.Filename + ": No space left on device");
  EXPECT_EQ(Peer::size(l), 7);
  r = l.Write("more\n");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);

  room = 1000;  // space is back
  r = l.Write("more\n");
  EXPECT_EQ(r.n, 5u);
  EXPECT_FALSE(r.err);
  // The bytes written before the failure are not taken back, so the next line follows straight
  // after "abc": 7 + 5 = 12 bytes in all.
  EXPECT_EQ(readFile(l.Filename), "old\nabcmore\n");
  EXPECT_EQ(Peer::size(l), 12);
}

TEST_F(RollfileTest, ShortWritesAreContinuedAndInterruptsRetried) {
  Logger l;
  configure(l);
  int calls = 0;
  l.Sys.osWrite = [&](int fd, const void* buf, size_t n) -> ssize_t {
    // Odd calls are interrupted and even calls take at most two bytes. The seven bytes so need
    // four good calls, of 2, 2, 2 and 1, each after one that must be tried again, and the caller
    // sees neither.
    if (++calls % 2 == 1) return -EINTR;
    return systemWrite(fd, buf, std::min<size_t>(n, 2));
  };
  auto r = l.Write("abcdefg");
  EXPECT_EQ(r.n, 7u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(readFile(l.Filename), "abcdefg");
}

TEST_F(RollfileTest, OnlyOneWriteCallPerWrite) {
  Logger l;
  configure(l);
  // Opens the file before counting starts, since opening needs status queries of its own. From
  // then on the size is kept in memory and a write costs one system call.
  ASSERT_FALSE(l.Write("warm\n").err);
  int writes = 0, stats = 0;
  l.Sys.osWrite = [&](int fd, const void* buf, size_t n) { return ++writes, systemWrite(fd, buf, n); };
  l.Sys.osStat = [&](const std::string& p, struct stat* st) { return ++stats, systemStat(p, st); };
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(l.Write("line\n").err);
  EXPECT_EQ(writes, 10);
  EXPECT_EQ(stats, 0);
}

// ---------------------------------------------------------------------------
// Cleanup

class CleanupTest : public RollfileTest {
 protected:
  // A backup file of quorle-exporter.log stamped `t`, optionally compressed.
  std::string backup(Time t, bool gz = false, std::string_view content = "x") {
    // Takes the name from backupNameAt, so that the file looks like one a rotation made, and
    // returns it without the directory, as the listing reports names.
    std::string name = fs::path(backupNameAt(path("quorle-exporter.log"), false, t)).filename().string();
    if (gz) name += ".gz";
    writeFile(path(name), content);
    return name;
  }
};

TEST_F(CleanupTest, ListingFindsOnlyBackupsNewestFirst) {
  Logger l;
  configure(l);
  writeFile(l.Filename, "current");
  const std::string a = backup(at(2024, 3, 5, 10, 0, 0));
  const std::string agz = backup(at(2024, 3, 5, 10, 0, 0), true);
  const std::string b = backup(at(2024, 3, 6, 10, 0, 0), true);
  const std::string c = backup(at(2024, 3, 4, 10, 0, 0));
  // Near misses, each wrong in its own way: month 13, another prefix, another extension, a foreign
  // ending after .log, an empty stamp, and the current file's name with .gz.
  for (const char* other : {"quorle-exporter-2024-13-05T10-00-00.000.log", "other-2024-03-05T10-00-00.000.log",
                            "quorle-exporter-2024-03-05T10-00-00.000.txt", "quorle-exporter-2024-03-05T10-00-00.000.log.bz2",
                            "quorle-exporter-.log", "quorle-exporter.log.gz"}) {
    writeFile(path(other), "keep");
  }
  // The name is that of a valid backup and carries the newest stamp, so this directory would come
  // first in the list if entries were judged by name alone.
  fs::create_directory(path("quorle-exporter-2024-03-07T10-00-00.000.log"));

  auto listed = Peer::oldLogFiles(l);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].name, b);
  EXPECT_EQ((*listed)[0].timestamp, floor<milliseconds>(at(2024, 3, 6, 10, 0, 0)));
  // The plain backup and its .gz share one timestamp and may come in either order, so they are
  // compared as a set.
  std::set<std::string> middle = {(*listed)[1].name, (*listed)[2].name};
  EXPECT_EQ(middle, (std::set<std::string>{a, agz}));
  EXPECT_EQ((*listed)[3].name, c);
}

TEST_F(CleanupTest, NoLimitsMeansNoDirectoryRead) {
  Logger l;
  l.Filename = path("missing/quorle-exporter.log");
  // With no count, age or compression set, the pass succeeds although the directory does not
  // exist; the same call fails as soon as a limit makes it look.
  EXPECT_FALSE(Peer::millRunOnce(l));
  l.MaxBackups = 1;
  EXPECT_EQ(Peer::millRunOnce(l).message(),
            "can't read log file directory: open " + path("missing") + ": No such file or directory");
}

TEST_F(CleanupTest, CountRuleKeepsNewestDistinctBackups) {
  struct {
    int64_t maxBackups;
    // a and a.gz share a timestamp and count as one backup, so a limit of 2 leaves three files:
    // both forms of a, and b.
    std::vector<std::string> want;  // of a, a.gz, b, c
  } cases[] = {
      {2, {"a", "agz", "b"}},
      {1, {"a", "agz"}},
      {3, {"a", "agz", "b", "c"}},
      {4, {"a", "agz", "b", "c"}},
      {0, {"a", "agz", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxBackups);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::map<std::string, std::string> names = {
        {"a", backup(at(2024, 3, 5, 12, 0, 0))},
        {"agz", backup(at(2024, 3, 5, 12, 0, 0), true)},
        {"b", backup(at(2024, 3, 5, 11, 0, 0))},
        {"c", backup(at(2024, 3, 5, 10, 0, 0))},
    };
    Logger l;
    configure(l);
    l.MaxBackups = c.maxBackups;
    // 10000 days is more than 27 years, so by the fixture's clock of 2024 nothing here is old
    // enough to go.
    l.MaxAge = c.maxBackups == 0 ? 10000 : 0;  // something to do without a count limit
    EXPECT_FALSE(Peer::millRunOnce(l));
    std::vector<std::string> want;
    for (const auto& k : c.want) want.push_back(names[k]);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(dir_), want);
  }
}

TEST_F(CleanupTest, AgeRuleRemovesBackupsStrictlyBeforeCutoff) {
  struct {
    const char* name;
    Time now;
  } clocks[] = {
      {"on a millisecond", at(2024, 4, 4, 12, 0, 0, 0)},
      {"between milliseconds", at(2024, 4, 4, 12, 0, 0, 0, 500)},
  };
  // Exactly 30 days before the first clock, which makes it the cutoff when that clock is used.
  const Time base = at(2024, 4, 4, 12, 0, 0, 0) - hours(24 * 30);
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    setNow(c.now);
    const std::string exact = backup(base);
    const std::string older = backup(base - milliseconds(1));
    const std::string newer = backup(base + milliseconds(1), true);
    Logger l;
    configure(l);
    l.MaxAge = 30;
    EXPECT_FALSE(Peer::millRunOnce(l));
    // At 12:00:00.000 the cutoff equals the stamp of `exact`, which is not older and stays. Half a
    // millisecond later the cutoff has moved past that stamp, and the file goes.
    const bool onMs = c.now == floor<milliseconds>(c.now);
    EXPECT_EQ(exists(path(exact)), onMs) << "exactly 30 days old survives only when not older than the cutoff";
    EXPECT_FALSE(exists(path(older)));
    EXPECT_TRUE(exists(path(newer)));
  }
}

TEST_F(CleanupTest, HugeAgeRemovesNothing) {
  backup(at(1970, 1, 1, 0, 0, 0));
  Logger l;
  configure(l);
  // So many days do not fit in the clock's range; the cutoff must then lie before every backup
  // instead of wrapping round into the future.
  l.MaxAge = INT64_MAX;
  EXPECT_FALSE(Peer::millRunOnce(l));
  EXPECT_EQ(listDir(dir_).size(), 1u);
}

TEST_F(CleanupTest, RemovalFailureIsReturnedAndOthersContinue) {
  const std::string a = backup(at(2024, 3, 5, 12, 0, 0));
  const std::string b = backup(at(2024, 3, 5, 11, 0, 0));
  const std::string c = backup(at(2024, 3, 5, 10, 0, 0));
  Logger l;
  configure(l);
  // The limit of 1 keeps a and marks b and c for removal. The failure on b must not stop c from
  // going, and its error still has to reach the caller.
  l.Sys.osRemove = [&](const std::string& p) {
    if (p == path(b)) return -EBUSY;
    return systemRemove(p);
  };
  l.MaxBackups = 1;
  EXPECT_EQ(Peer::millRunOnce(l).message(), "remove " + path(b) + ": Device or resource busy");
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{b, a}));
}

// Decompresses a gzip file with zlib.
std::string gunzip(const std::string& path) {
  std::string in = readFile(path);
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; 15 is the largest
  // window.
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    EXPECT_TRUE(ret == Z_OK || ret == Z_STREAM_END) << ret;
    // avail_out is the part of the buffer left unused, so the difference is what this call
    // produced. The loop goes on only while zlib reports Z_OK; the end of the stream and any error
    // both leave it.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  // inflate stops at the end of the first gzip stream, so input left over here would be bytes that
  // do not belong to it.
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the gzip stream";
  inflateEnd(&zs);
  return out;
}

std::string bigContent() {
  std::string s;
  // Builds a little over 300 KiB in about 14000 lines. Stepping by 7919 modulo 100003 gives each a
  // different number, so a block lost or repeated in compression changes the text.
  for (int i = 0; s.size() < 300 * 1024; ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
  return s;
}

TEST_F(CleanupTest, CompressionMakesGzipTwinWithModeAndOwner) {
  const std::string content = bigContent();
  const std::string a = backup(at(2024, 3, 5, 12, 0, 0), false, content);
  ::chmod(path(a).c_str(), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path(a).c_str(), 1234, 2345), 0);
  }
  const struct stat before = statOf(path(a));

  Logger l;
  configure(l);
  l.Compress = true;
  ASSERT_FALSE(Peer::millRunOnce(l));
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{a + ".gz"});
  const std::string gz = path(a + ".gz");
  EXPECT_EQ(gunzip(gz), content);
  const struct stat after = statOf(gz);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // Header: magic, deflate, no flags (no name, no comment), mtime 0, XFL 0, OS 255.
  const std::string bytes = readFile(gz);
  ASSERT_GE(bytes.size(), 10u);
  const unsigned char want[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
  // The length is passed explicitly because the header contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(bytes.substr(0, 10), std::string(reinterpret_cast<const char*>(want), 10));

  // A second pass finds nothing more to do.
  ASSERT_FALSE(Peer::millRunOnce(l));
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{a + ".gz"});
}

TEST_F(CleanupTest, StaleGzipTwinIsReplacedFromPlainBackup) {
  const std::string a = backup(at(2024, 3, 5, 12, 0, 0), false, "fresh\n");
  // The plain file is removed last, so a plain backup beside its twin means that a compression did
  // not finish. The plain one holds the data and the twin is written anew.
  backup(at(2024, 3, 5, 12, 0, 0), true, "half-written garbage");
  Logger l;
  configure(l);
  l.Compress = true;
  ASSERT_FALSE(Peer::millRunOnce(l));
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{a + ".gz"});
  EXPECT_EQ(gunzip(path(a + ".gz")), "fresh\n");
}

TEST_F(CleanupTest, EmptyBackupCompresses) {
  const std::string a = backup(at(2024, 3, 5, 12, 0, 0), false, "");
  // An empty backup must still give a full gzip stream with header and trailer; gunzip would
  // report an error on a file of no bytes.
  ASSERT_FALSE(compressLogFile(sys_, path(a), path(a) + ".gz"));
  EXPECT_EQ(gunzip(path(a) + ".gz"), "");
  EXPECT_FALSE(exists(path(a)));
}

TEST_F(CleanupTest, RemovedBackupsAreNeverCompressed) {
  const std::string a = backup(at(2024, 3, 5, 12, 0, 0));
  const std::string b = backup(at(2024, 3, 5, 11, 0, 0));
  const std::string c = backup(at(2020, 3, 5, 11, 0, 0));
  std::vector<std::string> opened;
  Logger l;
  configure(l);
  l.Sys.osOpen = [&](const std::string& p, int flags, mode_t mode) {
    opened.push_back(p);
    return systemOpen(p, flags, mode);
  };
  l.MaxBackups = 2;
  l.MaxAge = 30;
  // At this time c is years past the 30 days, and it is also the third of two allowed backups,
  // while a and b are recent enough to stay and be compressed.
  setNow(at(2024, 3, 6, 0, 0, 0));
  l.Compress = true;
  ASSERT_FALSE(Peer::millRunOnce(l));
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{b + ".gz", a + ".gz"}));
  // Searches for the name within each path, so that opening either c or its .gz would be caught.
  for (const auto& p : opened) EXPECT_EQ(p.find(c), std::string::npos) << p;
}

// Every failure of compressLogFile: its error and what remains. $S is the
// plain backup, $G its compressed twin.
TEST_F(CleanupTest, CompressionFailures) {
  struct Case {
    const char* name;
    // Prepares the files and the calls compressLogFile goes through.
    std::function<void(System& sys, const std::string& src, const std::string& dst)> setup;
    std::string want;
    bool plainRemains;
    // True for failures between creating the twin and starting to compress: the empty file stays.
    // Once compression has begun, a failure removes the twin.
    bool emptyTwinRemains;
  };
  int opens = 0;
  const Case cases[] = {
      {"opening the backup fails",
       [&](System&, const std::string& src, const std::string&) { ::unlink(src.c_str()); },
       "failed to open log file: open $S: No such file or directory", false, false},
      {"its status query fails",
       [&](System& sys, const std::string&, const std::string&) {
         sys.osStat = [](const std::string&, struct stat*) { return -EIO; };
       },
       "failed to stat log file: stat $S: Input/output error", true, false},
      {"creating the twin fails",
       [&](System& sys, const std::string&, const std::string& dst) {
         sys.osOpen = [dst](const std::string& p, int flags, mode_t mode) {
           // The twin is first opened by chown, which creates it with the backup's mode, and so a
           // failed creation is reported under the text for changing the owner.
           if (p == dst) return -ENOSPC;
           return systemOpen(p, flags, mode);
         };
       },
       "failed to chown compressed log file: open $G: No space left on device", true, false},
      {"changing the twin's owner fails",
       [&](System& sys, const std::string&, const std::string&) {
         sys.osChown = [](const std::string&, uid_t, gid_t) { return -EPERM; };
       },
       "failed to chown compressed log file: chown $G: Operation not permitted", true, true},
      {"opening the twin fails",
       [&](System& sys, const std::string&, const std::string& dst) {
         opens = 0;
         sys.osOpen = [&, dst](const std::string& p, int flags, mode_t mode) {
           // The first opening of the twin creates it and the second is for writing; failing the
           // second leaves the empty file that the first one made.
           if (p == dst && ++opens == 2) return -EMFILE;
           return systemOpen(p, flags, mode);
         };
       },
       "failed to open compressed log file: open $G: Too many open files", true, true},
      {"writing the twin fails",
       [&](System& sys, const std::string&, const std::string&) {
         sys.osWrite = [](int, const void*, size_t) -> ssize_t { return -ENOSPC; };
       },
       "failed to compress log file: write $G: No space left on device", true, false},
      {"closing the twin fails",
       [&](System& sys, const std::string&, const std::string&) {
         sys.osClose = [](int fd) { return systemClose(fd), -EIO; };
       },
       "failed to compress log file: close $G: Input/output error", true, false},
      {"removing the backup fails",
       [&](System& sys, const std::string& src, const std::string&) {
         sys.osRemove = [src](const std::string& p) {
           // Fails for the plain backup alone, so that the twin can still be removed afterwards.
           // The backup then stays as the single copy, ready for a later pass.
           if (p == src) return -EBUSY;
           return systemRemove(p);
         };
       },
       "failed to compress log file: remove $S: Device or resource busy", true, false},
  };
  const std::string content = bigContent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string src = path(backup(at(2024, 3, 5, 12, 0, 0), false, content));
    const std::string dst = src + ".gz";
    // A fresh copy for each case, so that a replaced call does not carry over into the next.
    System sys = sys_;
    c.setup(sys, src, dst);
    errors::Error err = compressLogFile(sys, src, dst);
    EXPECT_EQ(err.message(), expand(c.want, {{"$S", src}, {"$G", dst}}));
    if (c.plainRemains) {
      EXPECT_EQ(readFile(src), content);
    }
    EXPECT_EQ(exists(dst), c.emptyTwinRemains);
    if (c.emptyTwinRemains) {
      EXPECT_EQ(statOf(dst).st_size, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The worker

TEST_F(CleanupTest, RequestsDuringAPassLeadToExactlyOneMorePass) {
  Logger l;
  configure(l);
  // An age limit makes the pass ask for the time, and that is where the test can hold it.
  l.MaxAge = 1;
  // The pass reads the clock: hold it there until the test lets it go.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  const Time fixed = now();
  l.Sys.currentTime = [&] {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // Waiting releases m, so the test thread can see `entered` and later set `released`. The
    // second pass finds `released` already true and does not stop here.
    cv.wait(lock, [&] { return released; });
    return fixed;
  };
  Peer::mill(l);
  {
    std::unique_lock<std::mutex> lock(m);
    // Makes sure that the first request has been taken up and its pass is under way; otherwise the
    // requests below could merge with it and one pass would do.
    cv.wait(lock, [&] { return entered; });
  }
  // The queue has one slot, so the first of these fills it and the others merge into it. One
  // further pass serves them all, as it starts after the last of them.
  for (int i = 0; i < 20; ++i) Peer::mill(l);
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under m, so that the change cannot fall between the worker's test of the flag and its
    // going to sleep, where the notification would be missed.
    released = true;
  }
  cv.notify_all();
  // Also needed before the locals go: m and cv are declared after l and so are destroyed before
  // it, and no pass may still be using them by then.
  l.DrainMill();
  EXPECT_EQ(l.MillPasses(), 2u);
}

TEST_F(CleanupTest, WritesDriveCleanupThroughTheWorker) {
  Logger l;
  configure(l);
  l.MaxSize = 1;
  l.MaxBackups = 2;
  l.Compress = true;
  // Two chunks make 1048578 bytes, two more than the limit, so every write after the first
  // rotates.
  const std::string chunk(megabyte / 2 + 1, 'z');
  for (int i = 0; i < 5; ++i) {
    // The clock moves on before each write, so write i, from 1 on, makes the backup stamped with
    // second i. Of the stamps 1 to 4 the newest two, 3 and 4, remain.
    setNow(at(2024, 3, 5, 12, 0, i));
    ASSERT_FALSE(l.Write(chunk).err);
  }
  l.DrainMill();
  // No exact number can be expected: requests made while a pass runs are merged, so the count
  // depends on timing.
  EXPECT_GE(l.MillPasses(), 1u);
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"quorle-exporter-2024-03-05T12-00-03.000.log.gz",
                                                     "quorle-exporter-2024-03-05T12-00-04.000.log.gz",
                                                     "quorle-exporter.log"}));
  EXPECT_EQ(gunzip(path("quorle-exporter-2024-03-05T12-00-04.000.log.gz")), chunk);
}

TEST_F(CleanupTest, DestroyingLoggerStopsTheWorker) {
  for (int i = 0; i < 20; ++i) {
    // The logger is destroyed at the end of each round, perhaps with a pass waiting or running.
    // The destructor has to end the worker and return whatever the worker is doing, and the
    // repetition varies that moment.
    Logger l;
    configure(l);
    l.MaxBackups = 1;
    ASSERT_FALSE(l.Write("x").err);
    ASSERT_FALSE(l.Rotate());
    EXPECT_TRUE(Peer::workerStarted(l));
  }
  Logger idle;  // a worker never started is fine too
  idle.DrainMill();
  EXPECT_EQ(idle.MillPasses(), 0u);
}

}  // namespace
}  // namespace quorle::logger::rollfile
