// Extra response headers and basic authentication (see auth.h).
#include "platform/webconfig/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <stdexcept>

namespace quorle::webconfig {

namespace {

// Passes everything to the handler's writer, adding the configured headers
// just before the status and headers are fixed (or when the handler returns
// without writing).
class HeaderWriter : public http::ResponseWriter {
 public:
  // Holds references to the real writer and to the configuration, so both must outlive this
  // object; Headers keeps them alive by making it on the stack, beside its own snapshot of the
  // configuration.
  HeaderWriter(http::ResponseWriter& w, const Config& c) : w_(w), c_(c) {}
  http::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // The configured headers must be in the map before the status goes down to the real writer,
    // since headers added after that come too late for the response. Write, WriteOwned and Send
    // call Apply first for the same reason.
    Apply();
    w_.WriteHeader(status);
  }
  io::WriteResult Write(std::string_view p) override {
    Apply();
    return w_.Write(p);
  }
  io::WriteResult WriteOwned(std::string p) override {
    Apply();
    return w_.WriteOwned(std::move(p));
  }
  errors::Error Send() override {
    Apply();
    return w_.Send();
  }
  // Runs its body once, on the first write or after the handler returns, whichever comes first. By
  // then the handler has set its own headers, which is what lets Has tell whether a configured one
  // would replace something.
  void Apply() {
    if (applied_) return;
    applied_ = true;
    auto& h = w_.Header();
    for (const auto& [name, value] : c_.headers) {
      if (strcasecmp(name.c_str(), "Content-Security-Policy") == 0) {
        h.Add(name, value);
      } else if (!h.Has(name)) {
        h.Set(name, value);
      }
    }
  }

 private:
  http::ResponseWriter& w_;
  const Config& c_;
  bool applied_ = false;
};

// The host of "host:port" or "[v6]:port".
std::string_view hostOf(std::string_view addr) {
  // An IPv6 address holds colons itself, so the brackets mark its end: for "[2001:db8::2]:3" the
  // "]" is at 12, and the 11 characters from 1 give "2001:db8::2".
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

// The user and password of an "Authorization: Basic <base64>" header.
struct Credentials {
  std::string user;
  std::string password;
};
enum class Parsed { None, Malformed, Ok };
Parsed parseBasic(std::string_view header, Credentials* out) {
  if (header.empty()) return Parsed::None;
  constexpr std::string_view kScheme = "basic ";
  // The scheme is matched in any case and with its space, so "Basic" alone, one character short,
  // is malformed.
  if (header.size() < kScheme.size() ||
      strncasecmp(header.data(), kScheme.data(), kScheme.size()) != 0) {
    return Parsed::Malformed;
  }
  std::string_view b64 = header.substr(kScheme.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  // Bounded by the server's header size; base64 only.
  if (b64.empty() || b64.size() % 4 != 0) return Parsed::Malformed;
  std::string decoded(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return Parsed::Malformed;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --len;
  decoded.resize(len);
  // Splits at the first colon, so a password may hold more of them: "carol:c:o:l" is user "carol"
  // with password "c:o:l".
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return Parsed::Malformed;
  out->user = decoded.substr(0, colon);
  out->password = decoded.substr(colon + 1);
  return Parsed::Ok;
}

void refuse(http::ResponseWriter& w, int status) {
  // The challenge has to be set before http::Error, which sends the status. A 429 carries none, as
  // the credentials were not judged.
  if (status == 401) w.Header().Set("WWW-Authenticate", "Basic");
  http::Error(w, status == 401 ? "Unauthorized" : "Too Many Requests", status);
}

}  // namespace

http::Handler Headers(ConfigSource config, http::Handler next) {
  return [config = std::move(config), next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    // One snapshot serves the whole request. A configuration replaced meanwhile cannot free the
    // headers that hw refers to.
    const auto c = config();
    if (!c || c->headers.empty()) {
      next(w, r);
      return;
    }
    HeaderWriter hw(w, *c);
    next(hw, r);
    // Covers a handler that returned without writing; after any write this does nothing.
    hw.Apply();
  };
}

// The hash doubles as the setting for crypt_r: its prefix, cost and salt are read from it, so the
// right password gives back the very same string.
bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt_data is large (some 32 KiB): on the heap, one per check.
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;  // "*0"/"*1": refused setting
  const std::string_view result(out);
  return result.size() == hash.size() && CRYPTO_memcmp(result.data(), hash.data(), hash.size()) == 0;
}

BasicAuth::BasicAuth(ConfigSource config, BasicAuthOptions options)
    : config_(std::move(config)), opts_(std::move(options)) {
  if (RAND_bytes(key_, sizeof key_) != 1) throw std::runtime_error("basic auth: no random key");
}

uint64_t BasicAuth::Checks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_;
}

std::string BasicAuth::digest(std::string_view user, std::string_view password, std::string_view hash) const {
  // Lengths first, so that no two (user, password, hash) give the same input.
  std::string input;
  // The lengths keep the borders apart: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
  // "1:a2:bc". With the hash as a part, a changed hash in the file makes the old digest useless
  // without clearing anything.
  for (auto part : {user, password, hash}) {
    input += std::to_string(part.size()) + ":";
    input += part;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char*>(input.data()), input.size(), md,
       &len);
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool BasicAuth::remembered(const std::string& d) const {
  // Every entry is compared, each in constant time.
  bool found = false;
  for (const auto& v : verified_) {
    found |= v.size() == d.size() && CRYPTO_memcmp(v.data(), d.data(), d.size()) == 0;
  }
  return found;
}

// Takes a slot under the lock, runs the slow check without it, then locks again to give the slot
// back and remember a success. Needs at least one configured user, because of begin() below; Wrap
// passes requests through when there are none.
BasicAuth::Outcome BasicAuth::check(const Config& config, std::string_view user, std::string_view password,
                                    std::string_view host) {
  auto it = config.users.find(std::string(user));
  const bool known = it != config.users.end();
  // An unknown user is checked against a configured user's hash, and fails
  // whatever the result: it costs what a wrong password costs.
  const std::string& hash = known ? it->second : config.users.begin()->second;
  const std::string d = digest(user, password, hash);
  const std::string hostKey(host);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (known && remembered(d)) return Outcome::Pass;
    // This creates a zero entry for a new address, so a Busy answer has to erase it again. The map
    // then holds just the addresses with a check running and cannot grow with refused clients.
    size_t& mine = perAddress_[hostKey];
    if (inFlight_ >= opts_.maxChecksInFlight || mine >= opts_.maxChecksPerAddress) {
      if (mine == 0) perAddress_.erase(hostKey);
      return Outcome::Busy;
    }
    ++inFlight_;
    ++mine;
    ++checks_;
  }
  // known is joined after the check has run; tested first, it would let an unknown user be
  // answered faster than a wrong password.
  const bool match = (opts_.verify ? opts_.verify(password, hash) : BcryptMatches(password, hash)) && known;
  std::lock_guard<std::mutex> lock(mu_);
  --inFlight_;
  if (--perAddress_[hostKey] == 0) perAddress_.erase(hostKey);
  if (!match) return Outcome::Fail;
  // Two requests with the same credentials can both be checked before either is remembered; the
  // second look keeps the digest from taking two places.
  if (!remembered(d)) {
    verified_.push_back(d);
    while (verified_.size() > opts_.rememberedCredentials) verified_.pop_front();
  }
  return Outcome::Pass;
}

http::Handler BasicAuth::Wrap(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    const auto c = config_();
    if (!c || c->users.empty()) {
      next(w, r);
      return;
    }
    Credentials cred;
    const auto fail = [&](std::string_view reason, int status) {
      OPENSSL_cleanse(cred.password.data(), cred.password.size());
      if (opts_.onFailure) opts_.onFailure(r, reason);
      refuse(w, status);
    };
    switch (parseBasic(r.Header.Get("Authorization"), &cred)) {
      case Parsed::None: return fail("no credentials", 401);
      case Parsed::Malformed: return fail("malformed credentials", 401);
      case Parsed::Ok: break;
    }
    switch (check(*c, cred.user, cred.password, hostOf(r.RemoteAddr))) {
      case Outcome::Pass:
        OPENSSL_cleanse(cred.password.data(), cred.password.size());
        next(w, r);
        return;
      case Outcome::Fail: return fail("wrong user or password", 401);
      case Outcome::Busy: return fail("too many authentication checks", 429);
    }
  };
}

}  // namespace quorle::webconfig
