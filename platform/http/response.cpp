/*
 * Builds a response in memory and works out its final header fields, with helpers for error
 * answers, reason phrases and dates. Both kinds of body write pass through startBody, which fixes
 * status 200 if the handler chose none and refuses a body the status forbids. Fixing the status
 * also copies the headers, so they must be set first. FinalHeader then derives the length, and if
 * need be the type, from the collected body.
 */
#include "platform/http/response.h"

#include <ctime>
#include <iostream>

#include "platform/errors/errors.h"

namespace quorle::http {
namespace {

void WarnToStderr(std::string_view line) {
  // One write per line, so concurrent warnings do not interleave.
  std::string out(line);
  out += '\n';
  std::cerr.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cerr.flush();
}

}  // namespace

BufferedResponse::BufferedResponse() : BufferedResponse(WarnToStderr) {}

// An empty function falls back to standard error, so warn_ can be called without a check.
BufferedResponse::BufferedResponse(WarnFunc warn)
    : warn_(warn ? std::move(warn) : WarnFunc(WarnToStderr)) {}

void BufferedResponse::WriteHeader(int status) {
  // Tested before the range, so a second call counts as superfluous even when its status is
  // invalid too.
  if (wroteHeader_) {
    ++superfluous_;
    warn_(errors::Sprintf(
        "http: superfluous WriteHeader(%d) ignored: the response status is already %d", status,
        status_));
    return;
  }
  // A rejected status fixes nothing: after WriteHeader(42) a later WriteHeader(418) still takes
  // effect, and a body write would fix 200. Interim 1xx statuses are rejected here as well.
  if (status < 200 || status > 999) {
    warn_(errors::Sprintf("http: invalid status %d in WriteHeader ignored", status));
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  // From here on the handler's edits reach only header_, not what FinalHeader returns.
  sentHeader_ = header_;
}

// Runs before each body write, an empty one included, so Write("") also fixes the status. After a
// 204 or 304 the caller gets the error and body_ stays untouched.
errors::Error BufferedResponse::startBody() {
  if (!wroteHeader_) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    return errors::Error::New("http: request method or response status code does not allow body");
  }
  return {};
}

io::WriteResult BufferedResponse::Write(std::string_view p) {
  if (errors::Error err = startBody()) return {0, err};
  body_.append(p);
  return {p.size(), {}};
}

io::WriteResult BufferedResponse::WriteOwned(std::string p) {
  if (errors::Error err = startBody()) return {0, err};
  // Read before the move, which leaves p's size unspecified.
  const size_t n = p.size();
  if (body_.empty()) {
    body_ = std::move(p);
  } else {
    body_.append(p);
  }
  return {n, {}};
}

HeaderMap BufferedResponse::FinalHeader() const {
  HeaderMap h = wroteHeader_ ? sentHeader_ : header_;
  int status = Status();
  // The body is complete, so its length is known; a length or coding set by
  // the handler could only disagree with it.
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  if (!BodyAllowedForStatus(status)) return h;
  // Sniffing waits until here so that it sees the joined body, not just the first write. An empty
  // body gets no type, though DetectContentType would name one.
  if (!h.Has("Content-Type") && !body_.empty()) h.Set("Content-Type", DetectContentType(body_));
  h.Set("Content-Length", std::to_string(body_.size()));
  return h;
}

// The headers must be set before WriteHeader, which copies them. If the response has already
// begun, its status and headers stand and the text is appended to the partial body.
void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

bool BodyAllowedForStatus(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // struct tm counts years from 1900 and months from 0, hence the addition and the direct table
  // index. The fixed English names keep the process locale out of the header.
  return errors::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                         kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace quorle::http
