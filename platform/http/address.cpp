#include "platform/http/address.h"

#include <net/if.h>

#include <array>
#include <cstdio>

namespace quorle::http {

errors::Result<HostPort> SplitListenAddress(std::string_view addr) {
  if (addr.empty()) return HostPort{"", "80"};
  auto fail = [&](const char* why) {
    return errors::Errorf("address %.*s: %s", static_cast<int>(addr.size()), addr.data(), why);
  };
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

std::string FormatIPv6(const boost::asio::ip::address_v6& a) {
  std::array<unsigned char, 16> b = a.to_bytes();
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of zero groups (the first on a tie), if at least two long.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;

  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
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
