// The HTTP/1.x server, its request and response types, and the request router.
//
// Handlers are plain functions of (ResponseWriter&, const Request&), wrapped
// one around the next (`whiteHandler(next)`). The response writer buffers the
// body; the first body write fixes status and headers, and a later status
// change is ignored with a warning on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace quorle::http {

// Header fields in the order added; names compare case-insensitively.
class HeaderMap {
 public:
  std::string Get(std::string_view name) const;  // first value, or ""
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;      // "GET"
  std::string RequestURI;  // the request target as sent: "/metrics?x=1", "*"
  std::string Path;        // decoded path of the target: "/metrics"
  std::string RawQuery;    // the part after "?", without it
  std::string Host;        // the Host header (or the host of an absolute target)
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  HeaderMap Header;
  std::string Body;
  std::string RemoteAddr;  // "127.0.0.1:54321", "[::1]:54321", "[fe80::1%eth0]:54321"
};

class ResponseWriter : public io::Writer {
 public:
  // The headers to send; changes after the first Write have no effect.
  virtual HeaderMap& Header() = 0;
  // Sets the status; only the first call counts (a later one, or one after a
  // body write, is ignored with a warning on standard error).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; the first call fixes status (200 if unset) and
  // headers, sniffing Content-Type from the first bytes when none is set.
  io::WriteResult Write(std::string_view p) override = 0;
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// The plain-text error response: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// The request router: exact patterns, "/"-ending prefix patterns (longest
// wins), host-qualified patterns, redirects to clean paths.
//
// Before any handler runs, ServeHTTP answers by itself:
//   - target "*": OPTIONS gets 200 with an empty body, any other method 400
//     (with "Connection: close" from HTTP/1.1 on);
//   - a path not in clean form (repeated slashes, "." or ".." segments):
//     301 to the cleaned path, query kept (not for CONNECT);
//   - "/tree" when only "/tree/" is registered: 301 to "/tree/";
//   - no matching pattern: 404 "404 page not found".
// A pattern that does not begin with "/" is host-qualified: it matches the
// request's host (without port) followed by its path, and is preferred to a
// path-only match.
//
// Register every route before serving; ServeHTTP may then be called from
// many threads at once.
class ServeMux {
 public:
  // Errors: "http: invalid pattern" (empty), "http: nil handler",
  // "http: multiple registrations for <pattern>".
  errors::Error Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Entry;
  const Entry* Exact(std::string_view pattern) const;
  const Entry* Match(std::string_view path) const;
  const Entry* Find(std::string_view host, std::string_view path) const;
  bool HasHostPatterns() const;
  bool ShouldRedirectToSlash(std::string_view host, std::string_view path) const;

  std::vector<std::shared_ptr<Entry>> entries_;  // longest pattern first
};

// The HTTP server. Listen binds; Serve answers until accepting fails for good.
class Server {
 public:
  Server(std::string addr, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on addr ("host:port", ":port", "[::1]:port"; "" is ":80").
  errors::Error Listen();
  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // Serves until failure; returns that failure.
  errors::Error Serve();
  // Stops serving (tests only); Serve then returns.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen then Serve: returns only with an error.
errors::Error ListenAndServe(const std::string& addr, Handler handler);

}  // namespace quorle::http
