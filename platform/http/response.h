// The buffering response writer shared by the server and the test recorder.
//
// A BufferedResponse collects one response in memory: the handler sets
// headers and a status and writes the body; the server sends the whole
// response once the handler returns. The first body write (or WriteHeader)
// fixes the status and a copy of the headers; later header changes and a
// later status are ignored, the latter with a warning line. Not thread-safe:
// one handler writes one response.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace quorle::http {

class BufferedResponse : public ResponseWriter {
 public:
  // Receives each warning line (no line feed). Defaults to standard error.
  using WarnFunc = std::function<void(std::string_view line)>;

  BufferedResponse();
  explicit BufferedResponse(WarnFunc warn);

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  io::WriteResult Write(std::string_view p) override;
  // Takes p over as the body when nothing was written before.
  io::WriteResult WriteOwned(std::string p) override;

  // True once the status and headers are fixed.
  bool HeaderWritten() const { return wroteHeader_; }
  // The status the response carries: the one fixed, else 200.
  int Status() const { return wroteHeader_ ? status_ : 200; }
  const std::string& Body() const { return body_; }
  // Hands the body over (the server sends it without copying); Body() is
  // empty afterwards.
  std::string TakeBody() { return std::move(body_); }
  // The header fields as they go out: those fixed by the first write (the
  // current ones when nothing was written), a sniffed Content-Type when none
  // was set and the body is not empty, and Content-Length of the body.
  HeaderMap FinalHeader() const;
  // How many status changes were ignored.
  int SuperfluousWriteHeaders() const { return superfluous_; }

 private:
  WarnFunc warn_;
  HeaderMap header_;       // what the handler edits
  HeaderMap sentHeader_;   // the copy fixed by the first write
  int status_ = 200;
  bool wroteHeader_ = false;
  int superfluous_ = 0;
  std::string body_;

  // Fixes status and headers on the first body write; an error when the
  // status allows no body.
  errors::Error startBody();
};

// Guesses the media type of data from at most its first 512 bytes, with the
// WHATWG MIME-sniffing rules. Always returns a valid type; the fallbacks are
// "text/plain; charset=utf-8" and "application/octet-stream".
std::string DetectContentType(std::string_view data);

// False for statuses that never carry a body: 1xx, 204 and 304.
bool BodyAllowedForStatus(int status);

// The reason phrase for status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// The current time as an HTTP date: "Tue, 15 Dec 2026 05:05:41 GMT".
std::string HTTPDate();

}  // namespace quorle::http
