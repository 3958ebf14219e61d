#include "pkg/logger/logger.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "pkg/logger/rollfile/rollfile.h"
#include "platform/utf8/utf8.h"

namespace quorle::logger {

Logger* Log = nullptr;

std::chrono::system_clock::time_point systemTime() {
  // The C library's clock directly: one call fewer than the standard
  // library's clock, on the path of every line.
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// An open event: its level and its fields. Names and values are copied into
// one byte buffer, so the caller's strings may die before the event ends.
struct Event::State {
  struct Field {
    size_t name;
    size_t nameLen;
    size_t value;
    size_t valueLen;
  };

  const Logger* logger = nullptr;
  Level level = Level::none;
  bool exitAfter = false;
  std::string bytes;
  std::vector<Field> fields;

  std::string_view name(const Field& f) const { return {bytes.data() + f.name, f.nameLen}; }
  std::string_view value(const Field& f) const { return {bytes.data() + f.value, f.valueLen}; }

  void add(std::string_view n, std::string_view v) {
    Field f{bytes.size(), n.size(), bytes.size() + n.size(), v.size()};
    bytes.append(n);
    bytes.append(v);
    fields.push_back(f);
  }
};

namespace {

// Buffers that grew beyond this for one unusually large line are given back
// instead of being kept for the life of the thread.
constexpr size_t kKeepCapacity = 64 * 1024;
// Event states kept per thread for reuse; more than a few are open at once
// only when a caller nests events.
constexpr size_t kKeepStates = 8;

// ---------------------------------------------------------------------------
// Event storage, recycled per thread.

thread_local std::vector<std::unique_ptr<Event::State>> freeStates;

std::unique_ptr<Event::State> acquireState() {
  if (freeStates.empty()) return std::make_unique<Event::State>();
  std::unique_ptr<Event::State> s = std::move(freeStates.back());
  freeStates.pop_back();
  return s;
}

void releaseState(std::unique_ptr<Event::State> s) {
  if (freeStates.size() >= kKeepStates || s->bytes.capacity() > kKeepCapacity ||
      s->fields.capacity() * sizeof(Event::State::Field) > kKeepCapacity) {
    return;
  }
  s->bytes.clear();
  s->fields.clear();
  freeStates.push_back(std::move(s));
}

// ---------------------------------------------------------------------------
// Per-thread scratch space for rendering: each line is built in a buffer of
// its own thread, so rendering shares nothing and takes no lock.

struct Scratch {
  // The line being built. Its size is worked out as an upper bound before
  // rendering, so the parts are written through a plain cursor.
  std::unique_ptr<char[]> line;
  size_t lineCap = 0;
  std::string message;
  std::vector<uint32_t> order;
  // The local date and time of `second`, "YYYY-MM-DD HH:MM:SS"; the zone's
  // offset can only change on a whole second, so it is worked out once per
  // second and thread.
  int64_t second = INT64_MIN;
  char dateTime[64] = {};
  size_t dateTimeLen = 0;
  // Set while this thread's line is being handed to the sink, so that a sink
  // that logs itself gets fresh buffers instead of overwriting the line.
  bool busy = false;

  char* lineOfAtLeast(size_t n) {
    if (n > lineCap) {
      line = std::make_unique_for_overwrite<char[]>(n);
      lineCap = n;
    }
    return line.get();
  }

  void trim() {
    if (lineCap > kKeepCapacity) {
      line.reset();
      lineCap = 0;
    }
    if (message.capacity() > kKeepCapacity) std::string().swap(message);
    if (order.capacity() > kKeepCapacity) std::vector<uint32_t>().swap(order);
  }
};

thread_local Scratch scratch;

// ---------------------------------------------------------------------------
// The parts of a line. Each put function writes at `p` and returns the end
// of what it wrote; the caller has made room (see lineBound).

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kNilMessage = "%!s(<nil>)";

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Eight bytes at a time: values and messages are mostly plain ASCII, and a
// line is built for every event.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether some byte of w is below n (n at most 0x80).
constexpr bool anyBelow(uint64_t w, uint64_t n) { return ((w - kOnes * n) & ~w & kHighBits) != 0; }
// Whether some byte of w equals c.
constexpr bool anyEqual(uint64_t w, uint64_t c) { return anyBelow(w ^ (kOnes * c), 1); }

// Whether all eight bytes of w lie in 0x21..0x7E and none is '"' or '\\'.
constexpr bool allBare(uint64_t w) {
  return (w & kHighBits) == 0 && !anyBelow(w, 0x21) && !anyEqual(w, 0x7F) && !anyEqual(w, '"') &&
         !anyEqual(w, '\\');
}

// "2024-03-05 14:07:09.031": local time, milliseconds truncated.
char* putTimestamp(char* p, Scratch& sc, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(now);
  const int64_t second = whole.time_since_epoch().count();
  const auto millis = static_cast<unsigned>(duration_cast<milliseconds>(now - whole).count());
  if (second != sc.second) {
    const time_t t = static_cast<time_t>(second);
    struct tm tm {};
    localtime_r(&t, &tm);
    int n = std::snprintf(sc.dateTime, sizeof sc.dateTime, "%04d-%02d-%02d %02d:%02d:%02d",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    sc.dateTimeLen = n > 0 ? std::min(static_cast<size_t>(n), sizeof sc.dateTime - 1) : 0;
    sc.second = second;
  }
  p = put(p, {sc.dateTime, sc.dateTimeLen});
  *p++ = '.';
  *p++ = static_cast<char>('0' + millis / 100);
  *p++ = static_cast<char>('0' + millis / 10 % 10);
  *p++ = static_cast<char>('0' + millis % 10);
  return p;
}

std::string_view levelCode(Level level) {
  switch (level) {
    case Level::trace: return "[TRC]";
    case Level::debug: return "[DBG]";
    case Level::info: return "[INF]";
    case Level::warn: return "[WRN]";
    case Level::error: return "[ERR]";
    case Level::fatal: return "[FTL]";
    case Level::panic: return "[PNC]";
    case Level::none:
    case Level::unknown: break;
  }
  return "[???]";
}

[[gnu::cold]] Level parseLevel(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"fatal", Level::fatal},
      {"panic", Level::panic},
  };
  if (text.empty()) return Level::none;
  for (const auto& [name, level] : kLevels) {
    if (name == text) return level;
  }
  return Level::unknown;
}

// Writes `s` with every byte that is not part of well-formed UTF-8 replaced
// by U+FFFD (so at most three bytes out per byte in).
char* putValidUtf8(char* p, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run + 8 <= s.size() && (load8(s.data() + run) & kHighBits) == 0) run += 8;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    p = put(p, s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    char32_t cp;
    const size_t n = utf8::DecodeRune(s.substr(i), cp);
    if (n == 0) {
      p = put(p, kReplacement);
      i += 1;
    } else {
      p = put(p, s.substr(i, n));
      i += n;
    }
  }
  return p;
}

// Letters, marks, numbers, punctuation and symbols are printable; separators
// other than the ASCII blank, controls, format characters, surrogates,
// private-use and unassigned code points are not.
[[gnu::cold]] bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// A value is written bare when every byte is printable ASCII other than the
// blank, the double quote and the backslash; the empty value too.
constexpr auto kBareBytes = [] {
  std::array<bool, 256> bare{};
  for (int c = 0x21; c <= 0x7E; ++c) bare[c] = c != '"' && c != '\\';
  return bare;
}();

// Bytes written as they are inside quotes: the bare ones and the blank.
constexpr auto kPlainQuotedBytes = [] {
  std::array<bool, 256> plain = kBareBytes;
  plain[' '] = true;
  return plain;
}();

bool isBare(std::string_view v) {
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    if (!allBare(load8(v.data() + i))) return false;
  }
  for (; i < v.size(); ++i) {
    if (!kBareBytes[static_cast<unsigned char>(v[i])]) return false;
  }
  return true;
}

char* putHex(char* p, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *p++ = kHex[(value >> shift) & 0xF];
  return p;
}

// The quoted form: at most four bytes out per byte in ("\x01" for one byte,
// "\U0010ffff" for four), plus the two quotes.
char* putQuoted(char* p, std::string_view v) {
  *p++ = '"';
  size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (kPlainQuotedBytes[c]) {
      size_t run = i + 1;
      while (run < v.size() && kPlainQuotedBytes[static_cast<unsigned char>(v[run])]) ++run;
      p = put(p, v.substr(i, run - i));
      i = run;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      const size_t n = utf8::DecodeRune(v.substr(i), cp);
      if (n == 0) {
        p = put(p, kReplacement);
        i += 1;
      } else {
        if (isPrintable(cp)) {
          p = put(p, v.substr(i, n));
        } else if (cp < 0x10000) {
          p = putHex(put(p, "\\u"), cp, 4);
        } else {
          p = putHex(put(p, "\\U"), cp, 8);
        }
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': p = put(p, "\\\""); break;
      case '\\': p = put(p, "\\\\"); break;
      case '\a': p = put(p, "\\a"); break;
      case '\b': p = put(p, "\\b"); break;
      case '\f': p = put(p, "\\f"); break;
      case '\n': p = put(p, "\\n"); break;
      case '\r': p = put(p, "\\r"); break;
      case '\t': p = put(p, "\\t"); break;
      case '\v': p = put(p, "\\v"); break;
      default:
        p = putHex(put(p, "\\x"), c, 2);  // the other controls and DEL
    }
  }
  *p++ = '"';
  return p;
}

char* putValue(char* p, std::string_view v) { return isBare(v) ? put(p, v) : putQuoted(p, v); }

bool isReserved(std::string_view name) {
  return name == "time" || name == "level" || name == "message" || name == "caller";
}

template <typename Less>
[[gnu::cold]] [[gnu::noinline]] void sortMany(std::vector<uint32_t>& order, const Less& less) {
  std::sort(order.begin(), order.end(), less);
}

// Fills `order` with the fields to show, in line order: "error" first, then
// by name in byte order, each name once with the value added last.
void orderFields(std::vector<uint32_t>& order, const Event::State& s) {
  order.clear();
  for (uint32_t i = 0; i < s.fields.size(); ++i) {
    if (!isReserved(s.name(s.fields[i]))) order.push_back(i);
  }
  // Sorting by (name, position) puts the last value of a name last among
  // its equals; "error" sorts before every other name.
  const auto before = [&s](uint32_t a, uint32_t b) {
    const std::string_view na = s.name(s.fields[a]);
    const std::string_view nb = s.name(s.fields[b]);
    const bool ea = na == "error";
    const bool eb = nb == "error";
    if (ea != eb) return ea;
    // Names are short: compare them in place, as unsigned bytes.
    const size_t common = std::min(na.size(), nb.size());
    for (size_t i = 0; i < common; ++i) {
      const auto ca = static_cast<unsigned char>(na[i]);
      const auto cb = static_cast<unsigned char>(nb[i]);
      if (ca != cb) return ca < cb;
    }
    if (na.size() != nb.size()) return na.size() < nb.size();
    return a < b;
  };
  if (order.size() <= 16) {
    for (size_t i = 1; i < order.size(); ++i) {  // few fields: insertion sort
      const uint32_t x = order[i];
      size_t j = i;
      for (; j > 0 && before(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    sortMany(order, before);
  }
  // Keep only the last of each run of equal names.
  size_t kept = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && s.name(s.fields[order[k + 1]]) == s.name(s.fields[order[k]])) continue;
    order[kept++] = order[k];
  }
  order.resize(kept);
}

// Room enough for the line of `s` with `message` and the fields in `order`:
// the timestamp, the level code with its blanks, parentheses and line feed,
// the message (three bytes per byte when every byte is replaced), and each
// field with its blank, "=" and quoted value.
size_t lineBound(const Event::State& s, std::string_view message, const std::vector<uint32_t>& order) {
  size_t n = sizeof Scratch::dateTime + 4 + 16 + std::max(kNilMessage.size(), 3 * message.size());
  for (uint32_t i : order) n += 4 + s.fields[i].nameLen + 4 * s.fields[i].valueLen;
  return n;
}

// Renders the line of event `s` finished with `message` at `now` into sc's
// buffer.
std::string_view renderLine(Scratch& sc, const Event::State& s, std::string_view message,
                            std::chrono::system_clock::time_point now) {
  orderFields(sc.order, s);
  char* const begin = sc.lineOfAtLeast(lineBound(s, message, sc.order));
  char* p = putTimestamp(begin, sc, now);
  *p++ = ' ';
  p = put(p, levelCode(s.level));
  p = put(p, " (");
  p = message.empty() ? put(p, kNilMessage) : putValidUtf8(p, message);
  *p++ = ')';
  for (uint32_t i : sc.order) {
    const auto& f = s.fields[i];
    *p++ = ' ';
    p = put(p, s.name(f));
    *p++ = '=';
    p = putValue(p, s.value(f));
  }
  *p++ = '\n';
  return {begin, static_cast<size_t>(p - begin)};
}

// printf-style formatting into `out`, reusing its capacity.
void formatInto(std::string& out, const char* format, va_list args) {
  out.resize(std::max<size_t>(out.capacity(), 128));
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(out.data(), out.size() + 1, format, copy);
  va_end(copy);
  if (n < 0) {
    out.clear();
    return;
  }
  if (static_cast<size_t>(n) > out.size()) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  out.resize(static_cast<size_t>(n));
}

// Writes all of `text` to descriptor `fd`, retrying after interruptions.
[[gnu::cold]] void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A line the sink refused is lost; standard error gets one line saying so.
[[gnu::cold]] void reportRefused(const errors::Error& err) {
  std::string report = "logger: could not write event: ";
  report.append(err.message());
  report.push_back('\n');
  writeAll(STDERR_FILENO, report);
}

// Hands the line to the sink in one call.
void write(io::Writer& out, std::string_view line) {
  const io::WriteResult r = out.Write(line);
  if (r.err) reportRefused(r.err);
}

// Storage for an object that lives until the process ends and is never
// destroyed: threads still logging while the process exits must not find
// the log file torn down under them.
template <typename T>
class Forever {
 public:
  template <typename... Args>
  explicit Forever(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

rollfile::Logger* initFile = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Event

Event::Event(std::unique_ptr<State> state) : s_(std::move(state)) {}

Event::Event(Event&& other) noexcept = default;

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (s_) releaseState(std::move(s_));
    s_ = std::move(other.s_);
  }
  return *this;
}

Event::~Event() {
  if (s_) releaseState(std::move(s_));
}

Event& Event::Str(std::string_view name, std::string_view value) {
  if (s_) s_->add(name, value);
  return *this;
}

Event& Event::Err(const errors::Error& err) {
  if (s_ && err) s_->add("error", err.message());
  return *this;
}

void Event::Msg(std::string_view message) { finish(message); }

void Event::Msgf(const char* format, ...) {
  if (!s_) return;
  std::string local;
  std::string& message = scratch.busy ? local : scratch.message;
  va_list args;
  va_start(args, format);
  formatInto(message, format, args);
  va_end(args);
  finish(message);
}

void Event::finish(std::string_view message) {
  if (!s_) return;
  std::unique_ptr<State> s = std::move(s_);
  const bool exitAfter = s->exitAfter;
  const auto now = s->logger->clock_();
  if (scratch.busy) {
    Scratch local;
    write(s->logger->out_, renderLine(local, *s, message, now));
  } else {
    scratch.busy = true;
    write(s->logger->out_, renderLine(scratch, *s, message, now));
    scratch.busy = false;
    scratch.trim();
  }
  releaseState(std::move(s));
  if (exitAfter) std::_Exit(1);
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(Private, io::Writer& out, Clock clock) : out_(out), clock_(std::move(clock)) {}

Logger::~Logger() = default;

Event Logger::open(Level level, bool exitAfter) {
  std::unique_ptr<Event::State> s = acquireState();
  s->logger = this;
  s->level = level;
  s->exitAfter = exitAfter;
  return Event(std::move(s));
}

Event Logger::Info() { return open(Level::info, false); }

Event Logger::Error() { return open(Level::error, false); }

Event Logger::Err(const errors::Error& err) {
  if (!err) return open(Level::info, false);
  Event e = open(Level::error, false);
  e.Err(err);
  return e;
}

Event Logger::Fatal() { return open(Level::fatal, true); }

Event Logger::WithLevel(std::string_view levelText) { return open(parseLevel(levelText), false); }

void Logger::Println(std::string_view what, const errors::Error& err) { Error().Err(err).Msg(what); }

std::unique_ptr<Logger> newLogger(io::Writer& out, Clock clock) {
  return std::make_unique<Logger>(Logger::Private{}, out, std::move(clock));
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    static Forever<rollfile::Logger> file;
    rollfile::Logger& out = file.get();
    out.Filename = "../logs/quorle-exporter.log";
    out.MaxSize = 10;
    out.MaxBackups = 20;
    out.MaxAge = 30;
    out.Compress = false;
    out.LocalTime = false;
    static Forever<std::unique_ptr<Logger>> logger(newLogger(out));
    initFile = &out;
    Log = logger.get().get();
  });
}

const rollfile::Logger* initWriter() { return initFile; }

}  // namespace quorle::logger
