// The process logger: `Log`, its set-up `Init`, and the exact form of every
// line the service writes to its log.
//
// A caller opens an event at a level, adds text fields and at most one error,
// and finishes it with a message; finishing renders one line and hands it to
// the sink in exactly one write call. Example:
//
//   logger::Log->Info().Str("uri", uri).Msg("connect libvirt success");
//
// gives
//
//   2024-03-05 14:07:09.031 [INF] (connect libvirt success) uri=/var/run/libvirt/libvirt-sock
//
// A line is: the local time to the millisecond (truncated), the level code,
// the message in parentheses, then name=value fields ("error" first, the rest
// sorted by name in byte order; a value is quoted with backslash escapes when
// it holds anything but the printable ASCII characters other than `"` and
// `\`), then a line feed.
//
// Thread safety: Log may be used from every thread; rendering takes no lock
// and the sink serialises its own writes. An open Event belongs to the
// thread that opened it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::logger {

namespace rollfile {
class Logger;
}

class Logger;

// The clock every line's timestamp is read from, when the line is rendered.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// The system's wall clock: the default of every logger.
std::chrono::system_clock::time_point systemTime();

// One event being built. Move-only; finishing it (Msg or Msgf) writes its
// line, and an event that is never finished writes nothing. Every call on a
// finished (or moved-from) event does nothing.
class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();

  // Adds a text field; a name added twice is shown once, with the last value.
  // The names "time", "level", "message" and "caller" are reserved and never
  // shown; the name "error" is the error field.
  Event& Str(std::string_view name, std::string_view value);
  // Attaches an error as the field "error"; an empty (success) error adds nothing.
  Event& Err(const errors::Error& err);
  // Finishes the event with `message` (an empty one renders as "(%!s(<nil>))").
  void Msg(std::string_view message);
  // Finishes the event with a printf-style message.
  void Msgf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The event's storage, defined in logger.cpp. Storage is recycled per
  // thread, so a steady stream of events allocates nothing.
  struct State;

 private:
  friend class Logger;
  explicit Event(std::unique_ptr<State> state);
  // Renders, writes and, for a fatal event, ends the process.
  void finish(std::string_view message);

  std::unique_ptr<State> s_;
};

// The levels an event can carry. `none` is an event opened without a level,
// `unknown` one opened with a level text that is not one of the seven.
enum class Level : unsigned char { none, trace, debug, info, warn, error, fatal, panic, unknown };

class Logger {
  struct Private {};  // only newLogger makes a Logger

 public:
  Logger(Private, io::Writer& out, Clock clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger();

  Event Info();
  Event Error();
  // Error level carrying `err`; info level without error field when err is empty.
  Event Err(const errors::Error& err);
  // Finishing a fatal event writes its line, then exits the process with
  // status 1 at once (whether or not the write succeeded), running no
  // clean-up of any kind.
  Event Fatal();
  // An event at any level text ("trace", "debug", "warn", "panic", ... or an
  // unknown text, rendered "[???]"); an empty text opens an event without
  // level. Only Fatal() ends the process: WithLevel("fatal") renders "[FTL]"
  // and returns.
  Event WithLevel(std::string_view levelText);

  // Error reporter of the metrics endpoint: writes one error-level line whose
  // message is `what` and whose "error" field is err's text.
  void Println(std::string_view what, const errors::Error& err);

 private:
  friend class Event;
  friend std::unique_ptr<Logger> newLogger(io::Writer& out, Clock clock);
  Event open(Level level, bool exitAfter);

  io::Writer& out_;
  const Clock clock_;
};

// The process-wide logger; set by Init (tests may point it at their own).
extern Logger* Log;

// Builds the rotating log file "../logs/quorle-exporter.log" (10 MB, 20
// backups, 30 days, no compression, UTC names) and sets Log over it. Logs
// nothing and opens no file yet: the file is opened by the first line. Only
// the first call does anything; the file and the logger are never closed or
// released.
void Init();

// The rotating log file Init built, or null before Init (for tests).
const rollfile::Logger* initWriter();

// A logger writing each line to `out` in one write call, stamped by
// `clock` (tests hand in their own); lines never carry terminal colour
// codes. `out` must outlive the logger.
std::unique_ptr<Logger> newLogger(io::Writer& out, Clock clock = systemTime);

}  // namespace quorle::logger
