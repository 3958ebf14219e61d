// The process logger: `Log`, its set-up `Init`, and the exact form of every
// line the service writes to its log.
//
// A caller opens an event at a level, adds text fields and at most one error,
// and finishes it with a message; finishing renders one line and hands it to
// the sink in exactly one write call. Example:
//
//   logger::Log->Info().Str("uri", uri).Msg("connect libvirt success");
//
// Thread safety: Log may be used from every thread; an open Event belongs to
// the thread that opened it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::logger {

class Logger;

// One event being built. Move-only; finishing it (Msg or Msgf) writes its
// line, and an event that is never finished writes nothing.
class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();

  // Adds a text field; a name added twice is shown once, with the last value.
  Event& Str(std::string_view name, std::string_view value);
  // Attaches an error as the field "error"; an empty (success) error adds nothing.
  Event& Err(const errors::Error& err);
  // Finishes the event with `message` (an empty one renders as "(%!s(<nil>))").
  void Msg(std::string_view message);
  // Finishes the event with a printf-style message.
  void Msgf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  friend class Logger;
  struct State;
  explicit Event(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

class Logger {
 public:
  virtual ~Logger();

  Event Info();
  Event Error();
  // Error level carrying `err`; info level without error field when err is empty.
  Event Err(const errors::Error& err);
  // Finishing a fatal event writes its line, then exits the process with status 1.
  Event Fatal();
  // An event at any level text ("trace", "debug", "warn", "panic", ... or an
  // unknown text, rendered "[???]"); an empty text opens an event without level.
  Event WithLevel(std::string_view levelText);

  // Error reporter of the metrics endpoint: writes one error-level line whose
  // message is `what` and whose "error" field is err's text.
  void Println(std::string_view what, const errors::Error& err);

  // (members are declared by the implementation)
};

// The process-wide logger; set by Init (tests may point it at their own).
extern Logger* Log;

// Builds the rotating log file "../logs/quorle-exporter.log" (10 MB, 20
// backups, 30 days, no compression, UTC names) and sets Log over it. Logs nothing.
void Init();

// A logger writing each line to `out` in one write call. `color` is always
// false in this service: lines never carry terminal colour codes. `out` must
// outlive the logger.
std::unique_ptr<Logger> newLogger(io::Writer& out, bool color);

}  // namespace quorle::logger
