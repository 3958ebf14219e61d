#include "platform/http/address.h"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace quorle::http {

errors::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    if (addr.empty()) return errors::Error::New(why);
    return errors::Errorf("address %.*s: %s", static_cast<int>(addr.size()), addr.data(), why);
  };
  if (addr.empty()) return fail("missing port in address");
  HostPort hp;
  std::string_view rest;
  if (addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    hp.host = std::string(addr.substr(1, close - 1));
    rest = addr.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("unexpected character after ']' in address");
    rest = rest.substr(1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
    hp.host = std::string(host);
    rest = addr.substr(colon + 1);
  }
  if (rest.find_first_of("[]:") != std::string_view::npos) return fail("too many colons in address");
  hp.port = std::string(rest);
  return hp;
}

errors::Result<HostPort> SplitListenAddress(std::string_view addr) {
  if (addr.empty()) return HostPort{"", "80"};
  return SplitHostPort(addr);
}

std::string FormatIPv6(const boost::asio::ip::address_v6& a) {
  const std::array<unsigned char, 16> b = a.to_bytes();
  // Asio's text (the system's inet_ntop) is RFC 5952's, except that it
  // writes the last 32 bits of an IPv4-mapped address (::ffff:a.b.c.d) and
  // of an IPv4-compatible one (::a.b.c.d, the first 96 bits zero and the next
  // 16 not) in dotted decimal: here they stay two hexadecimal groups.
  const bool prefixZero = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  const bool mapped = prefixZero && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = prefixZero && b[10] == 0 && b[11] == 0 && (b[12] != 0 || b[13] != 0);
  std::string out;
  if (mapped || compatible) {
    char groups[16];
    std::snprintf(groups, sizeof groups, "%x:%x", (unsigned{b[12]} << 8) | b[13], (unsigned{b[14]} << 8) | b[15]);
    out += mapped ? "::ffff:" : "::";
    out += groups;
  } else {
    // Without its scope: Asio names only a link-local address's interface.
    out = boost::asio::ip::address_v6(b).to_string();
  }
  if (unsigned long scope = a.scope_id(); scope != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      out += name;
    } else {
      out += std::to_string(scope);
    }
  }
  return out;
}

std::string FormatRemoteAddr(const boost::asio::ip::tcp::endpoint& ep) {
  boost::asio::ip::address a = ep.address();
  std::string port = std::to_string(ep.port());
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  // Built by appending to an empty string: inserting or assigning a C string
  // ("[" + text, out = "[") goes through std::string's replace, which g++ 12
  // at -O3 takes for an overlapping copy (a false -Wrestrict).
  std::string out;
  if (a.is_v4()) {
    out = a.to_v4().to_string();
  } else {
    out += '[';
    out += FormatIPv6(a.to_v6());
    out += ']';
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace quorle::http
