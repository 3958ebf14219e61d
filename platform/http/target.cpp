#include "platform/http/target.h"

#include <cctype>
#include <vector>

namespace quorle::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return errors::Errorf("invalid URL escape \"%.*s\"", static_cast<int>(bad.size()), bad.data());
    }
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Splits "path?query" at the first "?".
errors::Error SetPathAndQuery(std::string_view rest, Request& r) {
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  } else {
    r.RawQuery.clear();
  }
  auto path = Unescape(rest);
  if (!path) return path.error();
  r.Path = std::move(path.value());
  return {};
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

errors::Error ParseTarget(std::string_view method, std::string_view target, Request& r) {
  r.RequestURI = std::string(target);
  r.Path.clear();
  r.RawQuery.clear();
  if (target.empty()) return errors::Error::New("empty request target");
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return errors::Error::New("invalid character in request target");
  }
  if (target == "*") {
    r.Path.assign(1, '*');
    return {};
  }
  if (target[0] == '/') return SetPathAndQuery(target, r);
  if (method == "CONNECT") {
    // Authority form: "host:port".
    r.Host = std::string(target);
    return {};
  }
  // Absolute form: scheme "://" authority [path] ["?" query].
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return errors::Error::New("invalid request target");
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(target[i], i == 0)) return errors::Error::New("invalid request target");
  }
  std::string_view rest = target.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  r.Host = std::string(authority);
  if (end == std::string_view::npos) return {};
  return SetPathAndQuery(rest.substr(end), r);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path;
  if (p[0] != '/') path += '/';
  path += p;

  // Lexical cleaning of an absolute path, segment by segment.
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string clean;
  for (std::string_view seg : segments) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) clean += '/';
  // Keep a trailing slash: "/a/" names a subtree, "/a" a leaf.
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = std::isalnum(u) || std::string_view("-._~/$&+,:;=@!'()*").find(c) != std::string_view::npos;
    if (u >= 0x80) keep = false;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string_view StripHostPort(std::string_view host) {
  if (host.empty()) return host;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return host;
    // "[::1]:80" gives the bare address; "[::1]" alone stays as written.
    if (close + 1 < host.size() && host[close + 1] == ':') return host.substr(1, close - 1);
    return host;
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  // A bare IPv6 address ("::1") has no port to strip.
  if (host.find(':') != colon) return host;
  return host.substr(0, colon);
}

}  // namespace quorle::http
