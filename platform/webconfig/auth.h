// The handlers a web configuration adds in front of a service's routes:
// its extra response headers (`Headers`) and basic authentication
// (`BasicAuth`). Both read the configuration in force on every request, so
// an edited file applies to the next request.
//
// Order: Headers(allow-list(BasicAuth(route))). A client the allow-list
// refuses gets its 403 before any password is looked at, so it never costs
// a bcrypt check.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/webconfig/webconfig.h"

namespace quorle::webconfig {

// The configuration in force (Live::Current()->config, or a fixed one).
using ConfigSource = std::function<std::shared_ptr<const Config>()>;

// Adds http_server_config.headers to every response of `next`, without
// taking anything from what `next` sets itself: a header `next` sets keeps
// its value (X-Frame-Options: DENY stays DENY), except that a configured
// Content-Security-Policy is sent beside the page's own, and browsers
// enforce both.
http::Handler Headers(ConfigSource config, http::Handler next);

struct BasicAuthOptions {
  // bcrypt checks running at once, over all clients. bcrypt is made to be
  // slow (some 50 ms at cost 10 here): 2, one per core of a small host, so
  // that a flood of wrong passwords leaves cores to scrapes. Beyond it:
  // 429, at once.
  size_t maxChecksInFlight = 2;
  // bcrypt checks running at once for one client address (port aside). 1: a
  // client guessing passwords takes one of the slots above at most, so
  // another client's check always finds one. Beyond it: 429, at once.
  size_t maxChecksPerAddress = 1;
  // Verified credentials remembered, so that a scraper's every scrape does
  // not pay bcrypt again: each is a keyed digest of user, password and hash
  // (never the password), compared in constant time. 64: a few scrapers
  // and browsers per host; the oldest is forgotten first.
  size_t rememberedCredentials = 64;
  // Told of every refused request (on the handler's thread; must be quick):
  // `reason` is "no credentials", "malformed credentials", "wrong user or
  // password" or "too many authentication checks". Never given the password
  // or the hash.
  std::function<void(const http::Request&, std::string_view reason)> onFailure;
  // The password check. Default: BcryptMatches. Tests hold a check here to
  // see the bounds above.
  std::function<bool(std::string_view password, const std::string& hash)> verify;
};

// Basic authentication against basic_auth_users: with no users configured,
// every request passes. Otherwise a request passes with the user and
// password of one of them; others get 401 "Unauthorized" with
// "WWW-Authenticate: Basic" (429 "Too Many Requests" while the checks are
// all taken). An unknown user costs one bcrypt check as a wrong password
// does. Thread-safe; must outlive its handlers.
class BasicAuth {
 public:
  BasicAuth(ConfigSource config, BasicAuthOptions options = {});
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  http::Handler Wrap(http::Handler next);

  // How many bcrypt checks ran so far (for tests and benchmarks).
  uint64_t Checks() const;

 private:
  enum class Outcome { Pass, Fail, Busy };
  Outcome check(const Config& config, std::string_view user, std::string_view password, std::string_view host);
  std::string digest(std::string_view user, std::string_view password, std::string_view hash) const;
  bool remembered(const std::string& d) const;  // REQUIRES: mu_ held

  const ConfigSource config_;
  const BasicAuthOptions opts_;
  unsigned char key_[32];  // the digests' random key, made at construction
  mutable std::mutex mu_;
  std::deque<std::string> verified_;          // digests, oldest first
  size_t inFlight_ = 0;                       // bcrypt checks running
  std::map<std::string, size_t> perAddress_;  // ... by client host
  uint64_t checks_ = 0;
};

// Whether `password` matches the bcrypt `hash` (crypt_r; constant-time
// comparison of the result).
bool BcryptMatches(std::string_view password, const std::string& hash);

}  // namespace quorle::webconfig
