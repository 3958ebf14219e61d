#include "platform/http/testing/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstring>

namespace quorle::http::testing {
namespace {

errors::Error Errno(const char* op) {
  return errors::FromErrno(errno, op);
}

// Fills a sockaddr for an IP literal.
bool MakeAddr(const std::string& host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A non-negative number in base 10 or 16; false on anything else.
bool ParseSize(std::string_view s, int base, size_t& n) {
  s = s.substr(0, s.find(';'));  // chunk extensions
  if (s.empty()) return false;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  return err == std::errc() && end == s.data() + s.size();
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string SSLReason(const char* op) {
  unsigned long e = ERR_get_error();
  char text[256] = "no reason given";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return std::string(op) + ": " + text;
}

}  // namespace

struct Conn::TLS {
  ~TLS() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

Conn::Conn(Private, int fd) : fd_(fd) {}

errors::Error Conn::StartTLS() {
  // OpenSSL writes to the socket with write(2), not send with
  // MSG_NOSIGNAL: a server that has closed would end the test with SIGPIPE
  // instead of a failed handshake or read.
  static const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipeIgnored;
  tls_ = std::make_unique<TLS>();
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (tls_->ctx == nullptr) return errors::Error::New(SSLReason("SSL_CTX_new"));
  tls_->ssl = SSL_new(tls_->ctx);
  if (tls_->ssl == nullptr) return errors::Error::New(SSLReason("SSL_new"));
  SSL_set_fd(tls_->ssl, fd_);
  SSL_set_tlsext_host_name(tls_->ssl, "localhost");
  if (SSL_connect(tls_->ssl) != 1) return errors::Error::New(SSLReason("handshake"));
  return {};
}

errors::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, uint16_t port,
                                                 const std::string& localHost) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(host, port, ss, len)) return errors::Errorf("dial: bad address %s", host.c_str());
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  auto conn = std::make_unique<Conn>(Private{}, fd);
  if (!localHost.empty()) {
    sockaddr_storage local;
    socklen_t localLen;
    if (!MakeAddr(localHost, 0, local, localLen)) {
      return errors::Errorf("dial: bad local address %s", localHost.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) return Errno("bind");
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Errno("connect");
  return conn;
}

Conn::~Conn() { ::close(fd_); }

errors::Error Conn::Send(std::string_view raw) {
  if (tls_) {
    while (!raw.empty()) {
      int n = SSL_write(tls_->ssl, raw.data(), static_cast<int>(std::min<size_t>(raw.size(), 1 << 30)));
      if (n <= 0) return errors::Error::New(SSLReason("send"));
      raw.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  while (!raw.empty()) {
    ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error Conn::Fill() {
  if (eof_) return errors::Error::New("unexpected end of stream");
  char buf[16384];
  if (tls_) {
    errno = 0;
    int n = SSL_read(tls_->ssl, buf, sizeof buf);
    if (n > 0) {
      buffered_.append(buf, static_cast<size_t>(n));
      return {};
    }
    int err = SSL_get_error(tls_->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
        (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      eof_ = true;
      return errors::Error::New("unexpected end of stream");
    }
    timedOut_ = err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    return errors::Error::New(SSLReason("recv"));
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      timedOut_ = errno == EAGAIN || errno == EWOULDBLOCK;
      return Errno("recv");
    }
    if (n == 0) {
      eof_ = true;
      return errors::Error::New("unexpected end of stream");
    }
    buffered_.append(buf, static_cast<size_t>(n));
    return {};
  }
}

errors::Result<std::string> Conn::ReadLine() {
  for (;;) {
    size_t nl = buffered_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 2);
      return line;
    }
    if (errors::Error err = Fill()) return err;
  }
}

errors::Result<ClientResponse> Conn::ReadResponse(bool headRequest) {
  ClientResponse resp;
  auto status = ReadLine();
  if (!status) return status.error();
  // "HTTP/1.1 200 OK"
  const std::string& line = status.value();
  size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return errors::Errorf("bad status line %s", line.c_str());
  resp.Proto = line.substr(0, sp1);
  size_t sp2 = line.find(' ', sp1 + 1);
  std::string code = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  size_t statusCode = 0;
  if (!ParseSize(code, 10, statusCode) || statusCode > 999) {
    return errors::Errorf("bad status line %s", line.c_str());
  }
  resp.Status = static_cast<int>(statusCode);
  if (sp2 != std::string::npos) resp.Reason = line.substr(sp2 + 1);
  for (;;) {
    auto field = ReadLine();
    if (!field) return field.error();
    if (field->empty()) break;
    size_t colon = field->find(':');
    if (colon == std::string::npos) return errors::Errorf("bad header line %s", field->c_str());
    resp.Header.Add(field->substr(0, colon), Trim(std::string_view(*field).substr(colon + 1)));
  }
  if (headRequest || resp.Status / 100 == 1 || resp.Status == 204 || resp.Status == 304) return resp;

  if (resp.Header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      auto size = ReadLine();
      if (!size) return size.error();
      size_t n = 0;
      if (!ParseSize(*size, 16, n)) return errors::Errorf("bad chunk size %s", size->c_str());
      if (n == 0) {
        while (true) {
          auto trailer = ReadLine();
          if (!trailer) return trailer.error();
          if (trailer->empty()) return resp;
        }
      }
      while (buffered_.size() < n + 2) {
        if (errors::Error err = Fill()) return err;
      }
      resp.Body += buffered_.substr(0, n);
      buffered_.erase(0, n + 2);
    }
  }
  if (resp.Header.Has("Content-Length")) {
    size_t n = 0;
    if (!ParseSize(resp.Header.Get("Content-Length"), 10, n)) return errors::Error::New("bad Content-Length");
    while (buffered_.size() < n) {
      if (errors::Error err = Fill()) return err;
    }
    resp.Body = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return resp;
  }
  auto rest = ReadAll();
  if (!rest) return rest.error();
  resp.Body = std::move(rest.value());
  return resp;
}

errors::Result<std::string> Conn::ReadAll() {
  while (!eof_) {
    if (errors::Error err = Fill()) {
      if (eof_) break;
      return err;
    }
  }
  std::string out = std::move(buffered_);
  buffered_.clear();
  return out;
}

bool Conn::WaitClosed() {
  // A bound, so that a server that never closes fails the test instead of
  // hanging it.
  SetReadTimeout(std::chrono::seconds(10));
  for (;;) {
    if (eof_) return true;
    if (Fill()) return !timedOut_;
  }
}

void Conn::SetReadTimeout(std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Conn::CloseWrite() {
  if (tls_) SSL_shutdown(tls_->ssl);
  ::shutdown(fd_, SHUT_WR);
}

std::string Conn::LocalAddr() const {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

errors::Result<ClientResponse> RoundTrip(const std::string& host, uint16_t port, std::string_view raw) {
  auto conn = Conn::Dial(host, port);
  if (!conn) return conn.error();
  if (errors::Error err = (*conn)->Send(raw)) return err;
  return (*conn)->ReadResponse();
}

int DialSmallWindow(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int window = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseWithReset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

errors::Result<size_t> GetAndResetAfterHead(uint16_t port, std::string_view target) {
  int fd = DialSmallWindow(port);
  if (fd < 0) return errors::FromErrno(errno, "dial 127.0.0.1:" + std::to_string(port));
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return errors::Error::New("send: short write");
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return errors::Error::New("the response head did not arrive");
    }
    head.append(buf, static_cast<size_t>(n));
  }
  CloseWithReset(fd);
  size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return errors::Error::New("no Content-Length in the response head");
  return static_cast<size_t>(std::stoull(head.substr(at + 16)));
}

}  // namespace quorle::http::testing
