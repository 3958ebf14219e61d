/*
 * Checks the log line format and the life of an event by building loggers with newLogger over test
 * sinks and comparing whole lines byte for byte. A settable clock handed to the logger makes the
 * timestamp predictable; where the system clock is used, the stamp is matched by pattern, skipped
 * or not looked at. Process-wide state is touched in few places: ScopedLog swaps Log and puts it
 * back, and the Init test also moves the working directory for a while. Fatal events that get
 * finished run in a child process, and the last tests put a real rotating file under the logger to
 * try rotation and write failures.
 */
#include "pkg/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logger/rollfile/rollfile.h"

namespace quorle::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Keeps every line written to it; refuses lines with `refuse` when set.
class MemoryWriter : public io::Writer {
 public:
  // Copies the line, because the view is only lent for the length of the call. A set `refuse` is
  // returned with a count of 0 and nothing is kept, so a test can play a failing sink and then
  // clear the field to let lines through again. The lock covers writers only; the tests read
  // `lines` directly once their logging calls have returned.
  io::WriteResult Write(std::string_view p) override {
    std::lock_guard lock(mu);
    if (refuse) return {0, refuse};
    lines.emplace_back(p);
    return {p.size(), {}};
  }
  std::mutex mu;
  std::vector<std::string> lines;
  errors::Error refuse;
};

// Appends every line to a file descriptor, so that a child process's lines
// survive it.
class FileWriter : public io::Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  // Makes a single write call and passes a short count on as it is, without a retry. The
  // descriptor is borrowed: the test that opened it also closes it. Since nothing is buffered in
  // the process, a line is already with the kernel when a fatal event ends the process without
  // clean-up.
  io::WriteResult Write(std::string_view p) override {
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) return {0, errors::Error::New(errors::ErrnoText(errno))};
    return {static_cast<size_t>(n), {}};
  }

 private:
  int fd_;
};

// An instant given as local wall-clock time plus a fraction of a second.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second,
                            nanoseconds fraction) {
  // Zeroed first so that no field is left undefined. struct tm counts years from 1900 and months
  // from 0, so 2024-03-05 is stored as tm_year 124, tm_mon 2, tm_mday 5.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out for itself whether daylight saving time applies; a
  // fixed 0 or 1 could shift the instant by an hour on dates where it is wrong.
  tm.tm_isdst = -1;
  // mktime knows whole seconds only, so the fraction is added afterwards. That keeps single
  // nanoseconds available to the truncation test.
  return Clock::from_time_t(mktime(&tm)) + fraction;
}

// A clock that reads `now`, which the test sets; fn() is what a logger is
// given (the clock must outlive it).
struct FixedClock {
  explicit FixedClock(Clock::time_point t) : now(t) {}
  logger::Clock fn() {
    // Captures the object and not the time, so a later change of `now` is seen by a logger that
    // already holds this function. For the same reason the FixedClock must stay at its address
    // while the logger is in use.
    return [this] { return now; };
  }
  Clock::time_point now;
};

// Points Log at `logger` for the life of the object.
class ScopedLog {
 public:
  // Saves the old pointer before replacing it. Nested objects must end in reverse order of
  // creation, which block scope gives, or Log would be left at the wrong logger.
  explicit ScopedLog(Logger* logger) : saved_(Log) { Log = logger; }
  ~ScopedLog() { Log = saved_; }

 private:
  Logger* saved_;
};

// Has to agree with kExampleStamp below: 31 ms is shown as ".031". It is built from local time
// because lines show local time, so the pair matches whatever time zone the machine is set to.
const Clock::time_point kExampleTime = localTime(2024, 3, 5, 14, 7, 9, milliseconds(31));
constexpr std::string_view kExampleStamp = "2024-03-05 14:07:09.031";

const errors::Error kSplitError = errors::Error::New("address 10.0.0.5: missing port in address");

TEST(LoggerTest, RendersLines) {
  struct Case {
    std::string name;
    std::function<void(Logger&)> log;
    std::string want;  // the line after the timestamp and its blank
  };
  // Each `want` starts at the level code, as the stamp is the same for the whole table. Byte order
  // puts upper case before "_" and "_" before lower case, hence B, _, a, b. Bytes that are not
  // valid UTF-8 become one U+FFFD each, so the cut-off pair e2 82 gives two. Literals such as
  // "bad\xff" "byte" are split because a hex escape would otherwise swallow the following "b" as
  // another digit.
  const std::vector<Case> cases = {
      {"connect event sorts its fields",
       [](Logger& l) {
         l.Info()
             .Str("uri", "/var/run/libvirt/libvirt-sock")
             .Str("driver", "qemu:///system")
             .Str("host", "hv01")
             .Msg("connect libvirt success");
       },
       "[INF] (connect libvirt success) driver=qemu:///system host=hv01 "
       "uri=/var/run/libvirt/libvirt-sock\n"},
      {"no fields", [](Logger& l) { l.Info().Msg("hello"); }, "[INF] (hello)\n"},
      {"error comes first",
       [](Logger& l) {
         // The field is added before the error on purpose: the error still has to be shown first,
         // so its place cannot come from the order of the calls.
         l.Error().Str("remoteAddress", "10.0.0.5").Err(kSplitError).Msgf("Error Split Remote Address");
       },
       "[ERR] (Error Split Remote Address) error=\"address 10.0.0.5: missing port in address\" "
       "remoteAddress=10.0.0.5\n"},
      {"error before a name that sorts earlier",
       [](Logger& l) { l.Error().Str("driver", "d").Err(errors::Error::New("x")).Msg("m"); },
       "[ERR] (m) error=x driver=d\n"},
      {"names sort by bytes",
       [](Logger& l) { l.Info().Str("b", "1").Str("a", "2").Str("B", "3").Str("_", "4").Msg("m"); },
       "[INF] (m) B=3 _=4 a=2 b=1\n"},
      {"null error adds nothing",
       [](Logger& l) { l.Error().Str("remoteAddress", "10.0.0.5:51234").Err(errors::Error()).Msgf("Forbidden"); },
       "[ERR] (Forbidden) remoteAddress=10.0.0.5:51234\n"},
      {"Err with null error is info", [](Logger& l) { l.Err(errors::Error()).Msg("m"); }, "[INF] (m)\n"},
      {"Err with error is error level", [](Logger& l) { l.Err(errors::Error::New("boom")).Msg("m"); },
       "[ERR] (m) error=boom\n"},
      {"error text empty is still a field", [](Logger& l) { l.Err(errors::Error::New("")).Msg("m"); },
       "[ERR] (m) error=\n"},
      {"name added twice shows the last value",
       [](Logger& l) { l.Info().Str("a", "1").Str("b", "x").Str("a", "2").Msg("m"); },
       "[INF] (m) a=2 b=x\n"},
      {"error attached twice shows the last",
       [](Logger& l) { l.Error().Err(errors::Error::New("one")).Err(errors::Error::New("two")).Msg("m"); },
       "[ERR] (m) error=two\n"},
      {"reserved names are never shown",
       [](Logger& l) {
         l.Info().Str("time", "t").Str("level", "l").Str("message", "m").Str("caller", "c").Str("a", "1").Msg("m");
       },
       "[INF] (m) a=1\n"},
      {"empty values", [](Logger& l) { l.Info().Str("a", "").Str("b", "x").Str("c", "").Msg("m"); },
       "[INF] (m) a= b=x c=\n"},
      {"empty message", [](Logger& l) { l.Info().Str("a", "1").Msg(""); }, "[INF] (%!s(<nil>)) a=1\n"},
      {"formatted empty message", [](Logger& l) { l.Info().Msgf("%s", ""); }, "[INF] (%!s(<nil>))\n"},
      {"formatted message keeps its quotes",
       [](Logger& l) {
         l.Error().Err(errors::Error::New("open ../static/index.html: no such file or directory"))
             .Msgf("Error parsing template \"%s\"", "../static/index.html");
       },
       "[ERR] (Error parsing template \"../static/index.html\") "
       "error=\"open ../static/index.html: no such file or directory\"\n"},
      {"message is written as it is", [](Logger& l) { l.Info().Msg("say \"hi\"\nnext\tline\\"); },
       "[INF] (say \"hi\"\nnext\tline\\)\n"},
      {"invalid UTF-8 in the message", [](Logger& l) { l.Info().Msg("bad\xff" "byte\xe2\x82"); },
       "[INF] (bad\uFFFDbyte\uFFFD\uFFFD)\n"},
      {"invalid UTF-8 after a long ASCII run",
       [](Logger& l) { l.Info().Msg("0123456789abcdef\xff" "xyz Dom\xc3\xa4ne 0123456789\x80"); },
       "[INF] (0123456789abcdef\uFFFDxyz Dom\xc3\xa4ne 0123456789\uFFFD)\n"},
      {"Println", [](Logger& l) { l.Println("error gathering metrics", errors::Error::New("collect failed")); },
       "[ERR] (error gathering metrics) error=\"collect failed\"\n"},
      {"Println without error", [](Logger& l) { l.Println("error gathering metrics", errors::Error()); },
       "[ERR] (error gathering metrics)\n"},
  };
  FixedClock clock(kExampleTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter out;
    auto logger = newLogger(out, clock.fn());
    c.log(*logger);
    // Stops the test when the count is wrong, since reading lines[0] from an empty vector would be
    // undefined behaviour. It also proves that a line reaches the sink in one call and not in
    // pieces.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " " + c.want);
  }
}

TEST(LoggerTest, QuotesValues) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/var/run/libvirt/libvirt-sock", "/var/run/libvirt/libvirt-sock"},
      {"qemu:///system", "qemu:///system"},
      {"10.0.0.5:51234", "10.0.0.5:51234"},
      {"!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", "!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
      {"", ""},
      {"a b", "\"a b\""},
      {" ", "\" \""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x1f", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"del\x7f", "\"del\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},                           // letter
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // letters (CJK)
      {"e\xcc\x81", "\"e\xcc\x81\""},                                 // combining mark
      {"\xe2\x82\xac\xc2\xbd\xc2\xab", "\"\xe2\x82\xac\xc2\xbd\xc2\xab\""},  // symbol, number, punctuation
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                   // emoji (symbol), 4 bytes
      {"a\xc2\xa0" "b", "\"a\\u00a0b\""},                              // no-break space
      {"\xc2\x85", "\"\\u0085\""},                                     // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},                                 // line separator
      {"\xe2\x80\x8b", "\"\\u200b\""},                                 // zero-width space (format)
      {"\xef\xbb\xbf", "\"\\ufeff\""},                                 // byte order mark (format)
      {"\xee\x80\x80", "\"\\ue000\""},                                 // private use
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},                         // private use, plane 15
      {"\xf0\x9f\x84\xaf\xf4\x8f\xbf\xbf", "\"\xf0\x9f\x84\xaf\\U0010ffff\""},  // symbol; unassigned
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},                          // stray byte
      {"\x80", "\"\xef\xbf\xbd\""},                                   // lone continuation byte
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                   // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                   // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},   // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // beyond U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                           // U+FFFD itself
  };
  FixedClock clock(kExampleTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    MemoryWriter out;
    auto logger = newLogger(out, clock.fn());
    // The second field shows that the value ends where it should: a missing closing quote or a
    // wrong length would damage " w=end".
    logger->Info().Str("v", c.value).Str("w", "end").Msg("m");
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " [INF] (m) v=" + c.want + " w=end\n");
  }
}

// Every byte value at every position of a 19-byte value (values are
// checked several bytes at a time): bare exactly when each byte is printable
// ASCII other than the blank, '"' and '\\'.
TEST(LoggerTest, QuotesEveryByteAtEveryPosition) {
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  const std::string prefix = std::string(kExampleStamp) + " [INF] (m) v=";
  for (int b = 0; b < 256; ++b) {
    // The lower bound 0x21 leaves out the blank (0x20) and the upper bound 0x7E leaves out DEL
    // (0x7F), so both must lead to quotes.
    const bool bare = b >= 0x21 && b <= 0x7E && b != '"' && b != '\\';
    for (size_t at = 0; at < 19; ++at) {
      std::string value(19, 'a');
      value[at] = static_cast<char>(b);
      out.lines.clear();
      logger->Info().Str("v", value).Msg("m");
      ASSERT_EQ(out.lines.size(), 1u);
      const std::string& line = out.lines[0];
      ASSERT_EQ(line.substr(0, prefix.size()), prefix);
      if (bare) {
        ASSERT_EQ(line, prefix + value + "\n") << "byte " << b << " at " << at;
      } else {
        // Looks only at the first character after the prefix, because the rest differs by byte:
        // 0x00 becomes \x00, 0x0A becomes \n and 0xFF becomes U+FFFD. The prefix has 23 + 13 = 36
        // characters, so this is index 36.
        ASSERT_EQ(line[prefix.size()], '"') << "byte " << b << " at " << at;
      }
    }
  }
}

TEST(LoggerTest, LevelCodes) {
  struct Case {
    std::string level;
    std::string code;
  };
  // Level texts are matched exactly, with no folding of case, trimming or aliases, so "INFO",
  // "info " and "warning" count as unknown. An empty text opens an event without a level, which
  // shows the same code as an unknown one.
  const std::vector<Case> cases = {
      {"trace", "[TRC]"}, {"debug", "[DBG]"}, {"info", "[INF]"},    {"warn", "[WRN]"},
      {"error", "[ERR]"}, {"fatal", "[FTL]"}, {"panic", "[PNC]"},   {"", "[???]"},
      {"INFO", "[???]"},  {"verbose", "[???]"}, {"warning", "[???]"}, {"info ", "[???]"},
  };
  FixedClock clock(kExampleTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    MemoryWriter out;
    auto logger = newLogger(out, clock.fn());
    logger->WithLevel(c.level).Msg("m");  // "fatal" through WithLevel must not end the process
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " " + c.code + " (m)\n");
    // The message always begins at the 31st character.
    EXPECT_EQ(out.lines[0].find('('), 30u);
  }
}

TEST(LoggerTest, TimestampTruncatesMilliseconds) {
  struct Case {
    Clock::time_point at;
    std::string want;
  };
  // Rounding would fail here: 5,999,999 ns is nearly 6 ms but must show .005, and 999.9 ms must
  // show .999 and not carry into the next second, or at the end of December into the next year.
  const std::vector<Case> cases = {
      {localTime(2024, 3, 5, 14, 7, 9, nanoseconds(0)), "2024-03-05 14:07:09.000"},
      {localTime(2024, 3, 5, 14, 7, 9, milliseconds(5)), "2024-03-05 14:07:09.005"},
      {localTime(2024, 3, 5, 14, 7, 9, nanoseconds(5'999'999)), "2024-03-05 14:07:09.005"},
      {localTime(2024, 3, 5, 14, 7, 9, nanoseconds(999'900'000)), "2024-03-05 14:07:09.999"},
      {localTime(2024, 12, 31, 23, 59, 59, nanoseconds(999'999'999)), "2024-12-31 23:59:59.999"},
      {localTime(2025, 1, 1, 0, 0, 0, nanoseconds(1)), "2025-01-01 00:00:00.000"},
      {localTime(1999, 7, 4, 5, 6, 7, milliseconds(890)), "1999-07-04 05:06:07.890"},
  };
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  for (const Case& c : cases) {
    // One logger serves the whole table while the clock moves within a second, forward over a new
    // year and back from 2025 to 1999, so a date or second kept from an earlier line would show up
    // as a wrong stamp.
    clock.now = c.at;
    logger->Info().Msg("m");
  }
  ASSERT_EQ(out.lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.lines[i], cases[i].want + " [INF] (m)\n");
  }
}

TEST(LoggerTest, TimestampIsReadWhenTheLineIsRendered) {
  FixedClock clock(localTime(2024, 3, 5, 14, 7, 9, milliseconds(31)));
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  Event e = logger->Info();
  e.Str("a", "1");
  // The event was opened at 14:07:09.031 and is finished at 14:08:00.500; the line must carry the
  // second time.
  clock.now = localTime(2024, 3, 5, 14, 8, 0, milliseconds(500));
  e.Msg("late");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "2024-03-05 14:08:00.500 [INF] (late) a=1\n");
}

TEST(LoggerTest, EventWritesOnceAndOnlyWhenFinished) {
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  {
    // Leaving the block destroys the event without Msg or Msgf, and its field must vanish with it.
    Event unfinished = logger->Error();
    unfinished.Str("a", "1");
  }
  EXPECT_TRUE(out.lines.empty());

  Event e = logger->Info();
  e.Str("a", "1");
  // Moving hands over the level and the field, so `moved` writes the line while `e` is left spent.
  // Calls on a spent event are still allowed, even chained ones, because Str returns the event
  // itself.
  Event moved = std::move(e);
  e.Msg("from the moved-from event");  // does nothing
  moved.Msg("first");
  moved.Msg("second");  // spent: does nothing
  moved.Str("b", "2").Msgf("third %s", "x");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " [INF] (first) a=1\n");

  // Fields of a spent event never leak into the next one (storage is reused).
  logger->Info().Msg("fresh");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1], std::string(kExampleStamp) + " [INF] (fresh)\n");
}

TEST(LoggerTest, FieldValuesAreCopied) {
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  Event e = logger->Info();
  {
    std::string name = "host";
    std::string value = "a-rather-long-host-name-beyond-small-string-storage";
    e.Str(name, value);
    // Overwrites the characters with the same length, and both strings die at the end of the
    // block. An event that had kept views would then show X and Y or read freed memory. The value
    // is long enough to live on the heap, so the short-string case is not the only one tried.
    name.assign(name.size(), 'X');
    value.assign(value.size(), 'Y');
  }
  e.Msg("m");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            std::string(kExampleStamp) + " [INF] (m) host=a-rather-long-host-name-beyond-small-string-storage\n");
}

TEST(LoggerTest, OpenEventsDoNotShareStorage) {
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  Event a = logger->Info();
  Event b = logger->Error();
  a.Str("a", "1");
  b.Str("b", "2");
  // The event opened last is finished first, so its line is lines[0]. `a` then takes one more
  // field, which shows that finishing `b` did not give away or reset storage that `a` still uses.
  b.Msg("b");
  a.Str("c", "3").Msg("a");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " [ERR] (b) b=2\n");
  EXPECT_EQ(out.lines[1], std::string(kExampleStamp) + " [INF] (a) a=1 c=3\n");
}

TEST(LoggerTest, LongLinesAndMessages) {
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  const std::string big(200000, 'v');
  const std::string message(5000, 'm');
  // The line passes 205,000 bytes and the formatted message alone has 5,000, well beyond a small
  // fixed buffer. The short line after it shows that nothing of the long one is left behind in
  // reused storage.
  logger->Info().Str("big", big).Msgf("%s", message.c_str());
  logger->Info().Msg("small");
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " [INF] (" + message + ") big=" + big + "\n");
  EXPECT_EQ(out.lines[1], std::string(kExampleStamp) + " [INF] (small)\n");
}

// A sink that logs through another logger while it writes must not disturb
// the line being written.
TEST(LoggerTest, SinkThatLogsItself) {
  class LoggingWriter : public io::Writer {
   public:
    explicit LoggingWriter(Logger*& inner) : inner_(inner) {}
    io::WriteResult Write(std::string_view p) override {
      // Logs before copying `p`, and the order matters: `p` views the outer line while the inner
      // one is rendered on the same thread. If both used one buffer, the copy made next would hold
      // the inner text. The outer line has 47 bytes, so the inner one says len=47.
      inner_->Info().Str("len", std::to_string(p.size())).Msgf("inner %d", 1);
      lines.emplace_back(p);
      return {p.size(), {}};
    }
    std::vector<std::string> lines;

   private:
    Logger*& inner_;
  };
  FixedClock clock(kExampleTime);
  MemoryWriter innerOut;
  auto innerLogger = newLogger(innerOut, clock.fn());
  Logger* inner = innerLogger.get();
  LoggingWriter outer(inner);
  auto logger = newLogger(outer, clock.fn());
  logger->Info().Str("a", "1").Msgf("outer %s", "line");
  const std::string want = std::string(kExampleStamp) + " [INF] (outer line) a=1\n";
  ASSERT_EQ(outer.lines.size(), 1u);
  EXPECT_EQ(outer.lines[0], want);
  ASSERT_EQ(innerOut.lines.size(), 1u);
  EXPECT_EQ(innerOut.lines[0], std::string(kExampleStamp) + " [INF] (inner 1) len=" + std::to_string(want.size()) + "\n");
}

TEST(LoggerTest, RefusedLineGoesToStandardError) {
  FixedClock clock(kExampleTime);
  MemoryWriter out;
  auto logger = newLogger(out, clock.fn());
  out.refuse = errors::Error::New("write length 99 exceeds maximum file size 10");
  testing::internal::CaptureStderr();
  logger->Error().Str("a", "1").Msg("lost");
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the sink's error text follows the fixed prefix; the lost event's message and fields are
  // not repeated on standard error.
  EXPECT_EQ(err, "logger: could not write event: write length 99 exceeds maximum file size 10\n");
  EXPECT_TRUE(out.lines.empty());

  // The caller carries on and the next line goes through.
  out.refuse = errors::Error();
  logger->Info().Msg("kept");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], std::string(kExampleStamp) + " [INF] (kept)\n");
}

std::string readFile(const fs::path& path) {
  // A file that cannot be opened yields an empty string and no error, so callers see a missing
  // file and an empty one alike.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh, empty directory for one test.
fs::path freshDir(const std::string& name) {
  // The process id keeps test runs going on at the same time apart. Leftovers of an earlier run
  // that had the same id are removed first; removing a path that does not exist is not an error.
  fs::path dir = fs::path(testing::TempDir()) / ("logger_test_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using LoggerDeathTest = testing::Test;

// GoogleTest runs suites whose names end in "DeathTest" before the others, so the child process is
// started before the concurrency test has created its threads.
TEST_F(LoggerDeathTest, FatalWritesItsLineThenExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name holds no process id, unlike those of freshDir. In the "threadsafe" style the child
  // starts the test program anew and runs this test from the top, so both processes must arrive at
  // the same path. The child removes the file and creates its own, which is why the result is read
  // by path below and not through the parent's `fd`.
  const fs::path path = fs::path(testing::TempDir()) / "logger_test_fatal.log";
  fs::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileWriter out(fd);
  FixedClock clock(kExampleTime);
  auto logger = newLogger(out, clock.fn());
  // The statement runs in the child only. The pattern "^$" demands that the child print nothing to
  // standard error, so a failed write would be noticed here as well.
  EXPECT_EXIT(logger->Fatal().Err(errors::Error::New("listen tcp :9100: address already in use"))
                  .Msg("unexpected server shutdown"),
              testing::ExitedWithCode(1), "^$");
  ::close(fd);
  EXPECT_EQ(readFile(path), std::string(kExampleStamp) +
                                " [FTL] (unexpected server shutdown) error=\"listen tcp :9100: address already in use\"\n");
  fs::remove(path);
}

TEST_F(LoggerDeathTest, FatalExitsEvenWhenItsLineIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryWriter out;
  out.refuse = errors::Error::New("no space left on device");
  auto logger = newLogger(out);
  // The child must both report the refused line and leave with status 1; a logger that gave up the
  // exit after a failed write would return from Msg and fail the test.
  EXPECT_EXIT(logger->Fatal().Msg("unexpected server shutdown"), testing::ExitedWithCode(1),
              "^logger: could not write event: no space left on device\n$");
}

TEST(LoggerTest, UnfinishedFatalEventDoesNotExit) {
  MemoryWriter out;
  // Runs in the test process itself: if destroying an unfinished fatal event ended the process,
  // the whole test run would stop here.
  auto logger = newLogger(out);
  { Event e = logger->Fatal(); }
  EXPECT_TRUE(out.lines.empty());
}

// Init builds the log file relative to the working directory; run it from a
// scratch directory so that ../logs lands there.
TEST(LoggerTest, InitSetsUpTheLogFile) {
  const fs::path root = freshDir("init");
  fs::create_directories(root / "work");
  const fs::path saved = fs::current_path();
  // Passing Log changes nothing at this point. The object is there to put the old pointer back
  // after Init has replaced it.
  ScopedLog restore(Log);
  // Has to stay in force until the lines below are written: the log path is relative and the file
  // is opened by the first line, not by Init. From root/work, "../logs" is root/logs.
  fs::current_path(root / "work");

  Init();
  ASSERT_NE(Log, nullptr);
  const rollfile::Logger* w = initWriter();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Filename, "../logs/quorle-exporter.log");
  EXPECT_EQ(w->MaxSize, 10);
  EXPECT_EQ(w->MaxBackups, 20);
  EXPECT_EQ(w->MaxAge, 30);
  EXPECT_FALSE(w->Compress);
  EXPECT_FALSE(w->LocalTime);
  EXPECT_EQ(w->Megabyte, 1024 * 1024);
  EXPECT_FALSE(fs::exists(root / "logs")) << "Init must log nothing";

  Logger* first = Log;
  Init();  // only the first call does anything
  EXPECT_EQ(Log, first);

  Log->Info().Str("host", "hv01").Msg("hello");
  // A line longer than the 10 MB limit is refused by the file and reported.
  const size_t limit = 10 * 1024 * 1024;
  // Sizes the message so that the line is one byte over the limit. The frame around it takes 33
  // bytes, line feed included, so 10,485,761 - 33 = 10,485,728 characters are needed. The date in
  // the sample text is irrelevant, because a stamp has a fixed width.
  const std::string huge(limit + 1 - std::string_view("2024-03-05 14:07:09.031 [INF] ()\n").size(), 'x');
  testing::internal::CaptureStderr();
  Log->Info().Msg(huge);
  const std::string err = testing::internal::GetCapturedStderr();
  fs::current_path(saved);

  // Stamped by the system's clock.
  EXPECT_TRUE(std::regex_match(readFile(root / "logs" / "quorle-exporter.log"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INF\] \(hello\) host=hv01\n)")))
      << readFile(root / "logs" / "quorle-exporter.log");
  EXPECT_EQ(err, "logger: could not write event: write length 10485761 exceeds maximum file size 10485760\n");
  fs::remove_all(root);
}

// Many threads log through Log into a rotating file with a small limit:
// every line must land exactly once, whole, in exactly one file, and no file
// may pass the limit.
TEST(LoggerFileTest, ConcurrentLinesSurviveRotation) {
  constexpr int kThreads = 8;
  constexpr int kLines = 20000;
  const fs::path dir = freshDir("concurrent");
  rollfile::Logger file;
  file.Filename = (dir / "quorle-exporter.log").string();
  file.MaxSize = 1;
  // A 64 KiB "megabyte": the 160,000 lines of about 200 bytes fill some 500 files.
  file.Megabyte = 64 * 1024;
  file.MaxBackups = 0;   // keep every backup
  file.MaxAge = 0;
  auto logger = newLogger(file);
  // Declared after the logger, so it is destroyed first and Log never points at a logger that is
  // gone. `file` comes before both because the sink must outlive its logger.
  ScopedLog scoped(logger.get());

  const std::string pad(120, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) {
        Log->Info().Str("thread", std::to_string(t)).Str("seq", std::to_string(i)).Str("pad", pad).Msg("line");
      }
    });
  }
  // The threads have to be finished before the file is drained and closed, or the directory could
  // still change while it is being read.
  for (auto& th : threads) th.join();
  file.DrainMill();
  ASSERT_TRUE(file.Close().ok());

  std::map<std::string, int> seen;  // "thread/seq" -> count
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    const std::string text = readFile(entry.path());
    EXPECT_LE(text.size(), static_cast<size_t>(file.Megabyte)) << entry.path();
    ASSERT_TRUE(text.empty() || text.back() == '\n') << entry.path() << " ends inside a line";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // "YYYY-MM-DD HH:MM:SS.mmm [INF] (line) pad=... seq=N thread=T"
      const std::string head = " [INF] (line) pad=" + pad + " seq=";
      // Fields are sorted by name, so the line runs pad, seq, thread whatever the order of the Str
      // calls. 23 is the width of the stamp, which varies and is skipped. The size check comes
      // first because substr throws when its start lies beyond the end.
      ASSERT_EQ(line.size() > 23 ? line.substr(23, head.size()) : "", head) << line;
      const size_t seqAt = 23 + head.size();
      const size_t threadAt = line.find(" thread=", seqAt);
      ASSERT_NE(threadAt, std::string::npos) << line;
      const std::string seq = line.substr(seqAt, threadAt - seqAt);
      // 8 is the length of " thread=". With the 143-character head, seq starts at 166; for seq=42
      // the next field begins at 168 and the thread number is at 176. The check below accepts one
      // digit, so kThreads must not go above 10.
      const std::string thread = line.substr(threadAt + 8);
      ASSERT_FALSE(seq.empty());
      ASSERT_EQ(thread.size(), 1u) << line;
      ++seen[thread + "/" + seq];
    }
  }
  // Lines are 177 to 181 bytes long, so a 65,536-byte file holds at most 370 of them and 160,000
  // lines need at least 433 files. The bound of 200 leaves ample room.
  EXPECT_GE(files, 200) << "the file should have rotated hundreds of times";
  // Rules out keys that no thread wrote, as long as the loop below finds every expected one. The
  // loop also names the first missing or doubled line, which the size alone could not do.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      auto it = seen.find(std::to_string(t) + "/" + std::to_string(i));
      ASSERT_NE(it, seen.end()) << "missing line " << t << "/" << i;
      ASSERT_EQ(it->second, 1) << "line " << t << "/" << i << " written " << it->second << " times";
    }
  }
  fs::remove_all(dir);
}

// A full disk: the write fails, standard error says so, the process carries
// on, and lines are written again once there is space.
TEST(LoggerFileTest, FullDiskLosesLinesButKeepsRunning) {
  const fs::path dir = freshDir("full");
  rollfile::Logger file;
  file.Filename = (dir / "quorle-exporter.log").string();
  file.MaxSize = 1;
  FixedClock clock(kExampleTime);
  auto logger = newLogger(file, clock.fn());

  bool diskFull = false;
  // Stands in for the system write and reads `diskFull` by reference, so the test can fill and
  // free the disk between lines. Failure is returned as the negated error number, not as -1 with
  // errno set.
  file.Sys.osWrite = [&](int fd, const void* buf, size_t n) -> ssize_t {
    if (diskFull) return -ENOSPC;
    return rollfile::systemWrite(fd, buf, n);
  };

  logger->Info().Msg("before");
  diskFull = true;
  testing::internal::CaptureStderr();
  logger->Info().Msg("lost one");
  logger->Error().Str("a", "b").Msg("lost two");
  const std::string err = testing::internal::GetCapturedStderr();
  diskFull = false;
  logger->Info().Msg("after");

  const std::string prefix = "logger: could not write event: ";
  std::istringstream errLines(err);
  std::string errLine;
  int reports = 0;
  while (std::getline(errLines, errLine)) {
    ++reports;
    EXPECT_EQ(errLine.substr(0, prefix.size()), prefix) << errLine;
    EXPECT_NE(errLine.find(errors::ErrnoText(ENOSPC)), std::string::npos) << errLine;
  }
  EXPECT_EQ(reports, 2) << err;
  // The exact comparison shows that the two lost lines left no partial text behind and are not
  // written later, once there is space again.
  EXPECT_EQ(readFile(dir / "quorle-exporter.log"),
            std::string(kExampleStamp) + " [INF] (before)\n" + std::string(kExampleStamp) + " [INF] (after)\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorle::logger
