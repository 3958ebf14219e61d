#include "handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <utility>

#include "pkg/logger/logger.h"
#include "platform/tmpl/tmpl.h"

namespace quorle::front {

std::string listenAddress = ":9100";
std::string metricsPath = "/metrics";
std::string libvirtURI = "/var/run/libvirt/libvirt-sock";
std::string driver = "qemu:///system";
std::string allowHost = "127.0.0.1";

namespace {

constexpr char kTemplatePath[] = "../static/index.html";

errors::Error addrError(std::string_view addr, const char* why) {
  if (addr.empty()) return errors::Error::New(why);
  return errors::Error::New("address " + std::string(addr) + ": " + why);
}

// True when `host` equals one of the comma-separated entries of `list`.
bool onAllowList(std::string_view host, std::string_view list) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (!entry.empty() && entry == host) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// "open <path>: no such file or directory": the operation, the path and the
// system's text for errno, in the lower case of the rest of our messages.
errors::Error fileError(const char* op, const std::string& path, int errnum) {
  std::string text = errors::ErrnoText(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errors::Error::New(std::string(op) + " " + path + ": " + text);
}

// The whole content of the file at `path`.
errors::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("read", path, errno);
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

// The template at `path`, named after the file's base name.
errors::Result<tmpl::Template> loadTemplate(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return tmpl::Template::Parse(std::move(name), text.value());
}

}  // namespace

errors::Result<HostPort> splitHostPort(std::string_view hostport) {
  // The port starts after the last colon.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");

  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // '[' / ']' may not appear from here on
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, "too many colons in address");
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', noClose) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

http::Handler whiteHandler(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    auto hp = splitHostPort(r.RemoteAddr);
    if (!hp) {
      http::Error(w, "Internal Server Error", 500);
      logger::Log->Error().Err(hp.error()).Str("remoteAddress", r.RemoteAddr).Msgf("Error Split Remote Address");
      return;
    }
    if (!onAllowList(hp->host, allowHost)) {
      http::Error(w, "Forbidden", 403);
      logger::Log->Error().Str("remoteAddress", r.RemoteAddr).Msgf("Forbidden");
      return;
    }
    next(w, r);
  };
}

bool allowedClient(std::string_view remoteAddr) {
  auto hp = splitHostPort(remoteAddr);
  return hp && onAllowList(hp->host, allowHost);
}

bool mayGather(const http::ServeMux& mux, const http::Request& r) {
  return mux.Pattern(r) == metricsPath && allowedClient(r.RemoteAddr);
}

http::Handler rootHandler() { return rootHandler(kTemplatePath); }

http::Handler rootHandler(std::string templatePath) {
  return [path = std::move(templatePath)](http::ResponseWriter& w, const http::Request&) {
    auto page = loadTemplate(path);
    if (!page) {
      http::Error(w, "Internal Server Error", 500);
      logger::Log->Error().Err(page.error()).Msgf("Error parsing template \"%s\"", path.c_str());
      return;
    }
    const std::map<std::string, std::string> data = {{"MetricsPath", metricsPath}};
    if (errors::Error err = page->Execute(w, data)) {
      http::Error(w, "Internal Server Error", 500);
      logger::Log->Error().Err(err).Msgf("Error execute parsing template \"%s\"", path.c_str());
    }
  };
}

}  // namespace quorle::front
