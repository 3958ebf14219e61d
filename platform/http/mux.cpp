// The request router. Before any handler runs it answers the "*" target,
// redirects paths that are not in clean form, and redirects "/tree" to
// "/tree/" when only the latter is registered; then the exact pattern wins,
// else the longest registered "/"-ending prefix, else 404.
#include <algorithm>

#include "platform/http/target.h"

namespace quorle::http {

struct ServeMux::Entry {
  std::string pattern;
  Handler handler;
};

namespace {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Answers with a permanent redirect to path (escaped) and query.
void RedirectTo(ResponseWriter& w, const Request& r, std::string_view path, std::string_view query) {
  std::string location = EscapePath(path);
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  constexpr int kStatus = 301;
  bool hadType = w.Header().Has("Content-Type");
  w.Header().Set("Location", location);
  if (!hadType && (r.Method == "GET" || r.Method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(kStatus);
  // A short note for clients that do not follow redirects.
  if (!hadType && r.Method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

}  // namespace

errors::Error ServeMux::Handle(const std::string& pattern, Handler handler) {
  if (pattern.empty()) return errors::Error::New("http: invalid pattern");
  if (!handler) return errors::Error::New("http: nil handler");
  for (const auto& e : entries_) {
    if (e->pattern == pattern) {
      return errors::Errorf("http: multiple registrations for %s", pattern.c_str());
    }
  }
  entries_.push_back(std::make_shared<Entry>(Entry{pattern, std::move(handler)}));
  // Keep prefix candidates longest first, so the first prefix hit wins.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a->pattern.size() > b->pattern.size(); });
  return {};
}

const ServeMux::Entry* ServeMux::Exact(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e->pattern == path) return e.get();
  }
  return nullptr;
}

const ServeMux::Entry* ServeMux::Match(std::string_view path) const {
  if (const Entry* e = Exact(path)) return e;
  for (const auto& e : entries_) {
    if (e->pattern.back() == '/' && path.starts_with(e->pattern)) return e.get();
  }
  return nullptr;
}

bool ServeMux::HasHostPatterns() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& e) { return e->pattern[0] != '/'; });
}

const ServeMux::Entry* ServeMux::Find(std::string_view host, std::string_view path) const {
  const Entry* e = nullptr;
  if (HasHostPatterns()) e = Match(std::string(host) + std::string(path));
  if (e == nullptr) e = Match(path);
  return e;
}

bool ServeMux::ShouldRedirectToSlash(std::string_view host, std::string_view path) const {
  std::string hostPath = std::string(host) + std::string(path);
  if (Exact(path) != nullptr || Exact(hostPath) != nullptr) return false;
  if (path.empty() || path.back() == '/') return false;
  return Exact(std::string(path) + "/") != nullptr || Exact(hostPath + "/") != nullptr;
}

const ServeMux::Entry* ServeMux::Route(const Request& r, std::string* redirect) const {
  if (r.RequestURI == "*") return nullptr;
  // A CONNECT target is an authority, not a path: route it as it is.
  if (r.Method == "CONNECT") return Find(r.Host, r.Path);
  std::string_view host = StripHostPort(r.Host);
  std::string path = CleanPath(r.Path);
  if (ShouldRedirectToSlash(host, path)) {
    *redirect = path + "/";
    return nullptr;
  }
  if (path != r.Path) {
    *redirect = std::move(path);
    return nullptr;
  }
  return Find(host, r.Path);
}

std::string ServeMux::Pattern(const Request& r) const {
  std::string redirect;
  const Entry* e = Route(r, &redirect);
  return e != nullptr ? e->pattern : "";
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.RequestURI == "*") {
    if (r.Method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    if (r.ProtoMajor > 1 || (r.ProtoMajor == 1 && r.ProtoMinor >= 1)) {
      w.Header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return;
  }
  std::string redirect;
  const Entry* e = Route(r, &redirect);
  if (!redirect.empty()) {
    RedirectTo(w, r, redirect, r.RawQuery);
    return;
  }
  if (e == nullptr) {
    NotFound(w);
    return;
  }
  e->handler(w, r);
}

}  // namespace quorle::http
