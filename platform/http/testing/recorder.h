// Test helpers for handlers: a ResponseRecorder that captures what a handler
// writes, with the same semantics as the server's response writer, and
// NewRequest, which builds a request as the server would hand it over.
//
// Note for tests written inside namespace quorle::http: this namespace is
// quorle::http::testing, so name GoogleTest's as ::testing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/response.h"

namespace quorle::http::testing {

// Records one response. The first Write (or WriteHeader) fixes the status
// and headers; a later status change is ignored and counted (the warning
// line is kept in Warnings() instead of going to standard error). Without a
// Content-Type the type is sniffed from the body, as the server does.
class ResponseRecorder : public BufferedResponse {
 public:
  ResponseRecorder();

  // The status sent: the one fixed by the first write, else 200.
  int Code() const { return Status(); }
  // The header fields as the server would send them (without Date):
  // sniffed Content-Type and Content-Length included.
  HeaderMap ResultHeader() const { return FinalHeader(); }
  // The warning lines the server would have written to standard error.
  const std::vector<std::string>& Warnings() const { return *warnings_; }

 private:
  std::shared_ptr<std::vector<std::string>> warnings_;
  explicit ResponseRecorder(std::shared_ptr<std::vector<std::string>> warnings);
};

// A request as the server hands it to a handler: method and target parsed
// (path decoded, query split), HTTP/1.1, Host "example.com" unless the
// target is absolute, RemoteAddr "192.0.2.1:1234". Edit fields afterwards
// to vary them. An invalid target gives a request with Path "" (tests only).
Request NewRequest(std::string_view method, std::string_view target);

}  // namespace quorle::http::testing
