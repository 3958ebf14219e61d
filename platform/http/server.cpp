// The HTTP/1.x server: an acceptor and one Session per connection on an
// io_context run by a few I/O threads, each session on a strand of its own;
// handlers run on two WorkerPools (a quick lane and a blocking lane).
//
// A session reads one request (header first, then body), hands it to a
// worker, and watches the connection while the worker runs: bytes of a next
// pipelined request are kept, and the end of the stream or a reset tells the
// handler that its client has gone. Once the worker has produced the whole
// response, the session writes it (unless the handler sent it itself) and
// reads the next request. Pipelined requests wait in the read buffer, so
// they are answered in order. Requests that are malformed, too large or of
// an unsupported version are answered here and never reach a handler.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <utility>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/http/address.h"
#include "platform/http/http.h"
#include "platform/http/response.h"
#include "platform/http/target.h"
#include "platform/http/workers.h"

namespace quorle::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Limits on what one request may make us hold in memory.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;      // request line and header fields
constexpr uint64_t kMaxBodyBytes = 10 << 20;       // request body
constexpr uint64_t kMaxDrainBytes = 4 << 20;       // read and dropped before closing
constexpr auto kDrainTime = std::chrono::seconds(1);  // ditto, at most this long
// While a handler runs, the bytes of a next request are read ahead up to
// this much; past it the connection is not watched for the rest of the
// handler (a client that sends is still there).
constexpr size_t kMaxReadAhead = 64 << 10;
constexpr size_t kWatchReadBytes = 4096;
constexpr int kIOThreads = 2;
// The quick lane serves requests that never block for long; the blocking
// lane those that may (see ServerOptions::Blocking). Workers are started on
// the I/O threads, so the ceilings also bound how long a burst of requests
// keeps those threads starting workers instead of serving sockets; requests
// beyond a ceiling wait in order without a thread.
constexpr size_t kQuickIdleWorkers = 2;
constexpr size_t kQuickMaxWorkers = 64;
constexpr size_t kBlockingIdleWorkers = 4;
constexpr size_t kBlockingMaxWorkers = 64;
// How often a handler waiting for its Send checks that the server still runs.
constexpr auto kSendPoll = std::chrono::milliseconds(200);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

void Warn(const std::string& line) {
  std::string out = line + "\n";
  std::cerr.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cerr.flush();
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

bool EqualFold(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// Whether the comma-separated header values hold token.
bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    for (auto part : bhttp::token_list(v)) {
      if (EqualFold(SV(part), token)) return true;
    }
  }
  return false;
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A field value on one line: line breaks and NUL bytes become blanks.
std::string SafeFieldValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool ValidHost(std::string_view host) {
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string StatusLine(int status) {
  std::string_view text = StatusText(status);
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  line += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  return line + "\r\n";
}

// The bytes of an answer the server gives by itself, closing the connection.
std::string ServerAnswer(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!detail.empty()) body += ": " + std::string(detail);
  return StatusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Blocks of kDirectBytes and more come straight from the kernel and go back
// to it when freed. A connection's read buffer grows to the size of the
// largest header it sent (up to 1 MiB); taken from the heap, which gives
// back only free memory at its top, hundreds of such buffers could keep the
// process that large after their connections closed.
template <class T>
struct DirectAllocator {
  using value_type = T;
  static constexpr size_t kDirectBytes = 64 << 10;

  DirectAllocator() = default;
  template <class U>
  DirectAllocator(const DirectAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kDirectBytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kDirectBytes) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <class U>
  bool operator==(const DirectAllocator<U>&) const noexcept {
    return true;
  }
};
using ReadBuffer = beast::basic_flat_buffer<DirectAllocator<char>>;

// Whether the request line at the start of data ends in a well-formed
// "HTTP/x.y" and CRLF, so that a version the parser refused is unsupported
// rather than garbage. Only the request line counts: a bare LF ends it (and
// makes it malformed) whatever follows.
bool HasWellFormedVersion(std::string_view data) {
  size_t eol = data.find('\n');
  if (eol == std::string_view::npos || eol == 0 || data[eol - 1] != '\r') return false;
  std::string_view line = data.substr(0, eol - 1);
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// Errors of accept(2) that say nothing about the listening socket itself:
// out of descriptors or memory for now, or a connection that failed while
// waiting in the queue. Accepting goes on after a pause.
bool IsTransientAcceptError(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EINTR: case EAGAIN: case EPROTO: case EPERM:
    case ETIMEDOUT: case ENETDOWN: case ENETUNREACH: case EHOSTDOWN:
    case EHOSTUNREACH: case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// What every session needs from its server.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}
  const Handler handler;
  const ServerOptions options;
  std::atomic<bool> stopped{false};  // the I/O loop no longer runs
  WorkerPool quick{kQuickIdleWorkers, kQuickMaxWorkers};
  WorkerPool blocking{kBlockingIdleWorkers, kBlockingMaxWorkers};
};

// A response on the wire: head and body, sent as two buffers.
struct Outgoing {
  std::string head;
  std::string body;
};

// The status line and header fields of w's response; sets `close` and
// whether the body goes out after them.
std::string SerializeHead(const BufferedResponse& w, const Request& r, bool keepAlive, bool& close,
                          bool& withBody);

}  // namespace

struct Server::Impl {
  Impl(std::string a, Handler h, ServerOptions o) : addr(std::move(a)), core(std::move(h), std::move(o)) {}

  errors::Error Listen();
  errors::Error OpenAcceptor(const tcp::endpoint& ep, bool dualStack);
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void Fail(errors::Error err);
  void RunIO();

  const std::string addr;
  // Destroyed last: pending operations own the sessions.
  asio::io_context io{kIOThreads};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  std::chrono::milliseconds acceptBackoff{0};
  // Destroyed before io: running handlers finish first.
  ServerCore core;

  std::mutex mu;
  errors::Error failure;
  bool listening = false;
  std::atomic<uint16_t> port{0};
  std::atomic<uint64_t> acceptRetries{0};
};

namespace {

// One client connection. Owned through shared pointers by whatever
// operation is pending on it: a read, a timer, a handler on a worker, or a
// write. Every member is used on the session's strand only, except where
// noted.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerCore* server, std::string remote)
      : socket_(std::move(socket)),
        server_(server),
        remote_(std::move(remote)),
        headerTimer_(socket_.get_executor()) {}

  void Start() { ReadHeader(); }

  // From the handler's worker: writes out and waits until it is written.
  errors::Error SendFromHandler(std::shared_ptr<const Outgoing> out);

 private:
  // What comes after the answer once the watch read is over.
  enum class Next { kNone, kRead, kClose };

  void ReadHeader();
  void OnHeader(const beast::error_code& ec);
  void ReadBody();
  void OnReadError(const beast::error_code& ec);
  void Dispatch();
  void Watch();
  void OnWatch(const beast::error_code& ec, size_t n);
  void RunHandler(const Request& r, bool keepAlive);  // on a worker
  void HandlerDone(std::shared_ptr<const Outgoing> out, bool close, bool failed);
  void Write(std::shared_ptr<const Outgoing> out, bool close);
  void AfterAnswer(bool close);
  void Answer(int status, std::string_view detail);
  void CloseGracefully();
  void Drain();
  void CloseNow();

  tcp::socket socket_;
  ServerCore* server_;
  const std::string remote_;
  ReadBuffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  asio::steady_timer headerTimer_;
  bool awaitingHeader_ = false;  // the header timer counts
  bool busy_ = false;            // a handler runs
  bool watching_ = false;        // a watch read is pending
  bool peerGone_ = false;        // the watch read met the end of the stream or an error
  Next next_ = Next::kNone;      // held back until the watch read is over
  std::stop_source gone_;        // the running request's ClientGone
  std::optional<asio::steady_timer> drainTimer_;
  std::unique_ptr<std::array<char, 4096>> drainBuf_;  // only while closing
  uint64_t drained_ = 0;
};

// The server's response writer: buffers like every BufferedResponse, and
// sends through its session when the handler calls Send.
class SessionResponse : public BufferedResponse {
 public:
  SessionResponse(Session& session, const Request& r, bool keepAlive)
      : session_(session), request_(r), keepAlive_(keepAlive) {}

  io::WriteResult Write(std::string_view p) override {
    if (sent_) return {0, AlreadySent()};
    return BufferedResponse::Write(p);
  }
  io::WriteResult WriteOwned(std::string p) override {
    if (sent_) return {0, AlreadySent()};
    return BufferedResponse::WriteOwned(std::move(p));
  }
  errors::Error Send() override {
    if (sent_) return sendErr_;
    sent_ = true;
    sendErr_ = session_.SendFromHandler(TakeOutgoing());
    return sendErr_;
  }

  // The response as it goes on the wire: head and, where the method and
  // status allow one, the body. Sets Close().
  std::shared_ptr<const Outgoing> TakeOutgoing() {
    auto out = std::make_shared<Outgoing>();
    bool withBody = false;
    out->head = SerializeHead(*this, request_, keepAlive_, close_, withBody);
    if (withBody) out->body = TakeBody();
    return out;
  }

  bool Sent() const { return sent_; }
  bool SendFailed() const { return static_cast<bool>(sendErr_); }
  bool Close() const { return close_; }

 private:
  static errors::Error AlreadySent() { return errors::Error::New("http: write after the response was sent"); }

  Session& session_;
  const Request& request_;
  const bool keepAlive_;
  bool sent_ = false;
  bool close_ = false;
  errors::Error sendErr_;
};

void Session::ReadHeader() {
  // Release what a large earlier request made the buffer grow to.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  if (server_->options.HeaderTimeout.count() > 0) {
    awaitingHeader_ = true;
    headerTimer_.expires_after(server_->options.HeaderTimeout);
    headerTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The header may have completed just as the timer fired.
      if (!ec && self->awaitingHeader_) self->CloseNow();
    });
  }
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             self->OnHeader(ec);
                           });
}

void Session::OnHeader(const beast::error_code& ec) {
  awaitingHeader_ = false;
  headerTimer_.cancel();
  if (ec) return OnReadError(ec);
  const auto& msg = parser_->get();
  if (msg.version() / 10 != 1) return Answer(505, "unsupported protocol version");

  size_t hosts = msg.count(bhttp::field::host);
  if (msg.version() >= 11 && hosts == 0) return Answer(400, "missing required Host header");
  if (hosts > 1) return Answer(400, "too many Host headers");
  if (hosts == 1 && !ValidHost(SV(msg[bhttp::field::host]))) return Answer(400, "malformed Host header");

  // Only "chunked" alone is understood; any other coding would leave the
  // body's end or content unknown.
  if (msg.count(bhttp::field::transfer_encoding) > 0 &&
      (!parser_->chunked() || !EqualFold(SV(msg[bhttp::field::transfer_encoding]), "chunked"))) {
    return Answer(501, "unsupported transfer encoding");
  }

  if (msg.count(bhttp::field::expect) > 0) {
    if (!EqualFold(SV(msg[bhttp::field::expect]), "100-continue")) return Answer(417, "");
    if (msg.version() >= 11 && !parser_->is_done()) {
      static const auto kContinue = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(socket_, asio::buffer(*kContinue),
                        [self = shared_from_this()](beast::error_code wec, size_t) {
                          if (wec) return self->CloseNow();
                          self->ReadBody();
                        });
      return;
    }
  }
  ReadBody();
}

void Session::ReadBody() {
  if (parser_->is_done()) return Dispatch();
  bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->OnReadError(ec);
    self->Dispatch();
  });
}

void Session::OnReadError(const beast::error_code& ec) {
  awaitingHeader_ = false;
  headerTimer_.cancel();
  if (ec == bhttp::error::header_limit) return Answer(431, "");
  if (ec == bhttp::error::body_limit) return Answer(413, "");
  if (ec == bhttp::error::bad_version &&
      HasWellFormedVersion({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
    return Answer(505, "unsupported protocol version");
  }
  // A peer that went away, possibly mid-request: nobody to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return CloseNow();
  }
  Answer(400, "");
}

void Session::Dispatch() {
  auto& msg = parser_->get();
  Request r;
  r.Method = std::string(SV(msg.method_string()));
  r.ProtoMajor = 1;
  r.ProtoMinor = static_cast<int>(msg.version() % 10);
  if (msg.count(bhttp::field::host) > 0) r.Host = std::string(SV(msg[bhttp::field::host]));
  if (ParseTarget(r.Method, SV(msg.target()), r)) return Answer(400, "malformed request target");
  for (const auto& f : msg) r.Header.Add(SV(f.name_string()), SV(f.value()));
  r.Body = std::move(msg.body());
  r.RemoteAddr = remote_;
  bool keepAlive = msg.keep_alive();
  parser_.reset();

  gone_ = std::stop_source();
  r.ClientGone = gone_.get_token();
  const auto& blocking = server_->options.Blocking;
  WorkerPool& lane = !blocking || blocking(r) ? server_->blocking : server_->quick;
  busy_ = true;
  peerGone_ = false;
  lane.Submit([self = shared_from_this(), r = std::move(r), keepAlive] { self->RunHandler(r, keepAlive); });
  // The worker's answer comes back through the strand, so after this.
  Watch();
}

// Reads ahead while the handler runs: the end of the stream or an error
// means the client has gone; bytes are the start of a next request.
void Session::Watch() {
  if (buffer_.size() >= kMaxReadAhead) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(kWatchReadBytes),
                          [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnWatch(ec, n); });
}

void Session::OnWatch(const beast::error_code& ec, size_t n) {
  watching_ = false;
  buffer_.commit(n);
  if (!ec) {
    if (busy_) return Watch();
  } else if (ec != asio::error::operation_aborted) {
    peerGone_ = true;
    gone_.request_stop();
  }
  // The answer may be out already and waiting for this read to end.
  Next next = std::exchange(next_, Next::kNone);
  if (next == Next::kRead) ReadHeader();
  if (next == Next::kClose) CloseGracefully();
}

// On a worker thread: the handler may block as long as it likes.
void Session::RunHandler(const Request& r, bool keepAlive) {
  SessionResponse w(*this, r, keepAlive);
  if (r.RequestURI == "*" && r.Method == "OPTIONS") {
    w.WriteHeader(200);  // the server's own answer; no handler serves "*"
  } else {
    try {
      server_->handler(w, r);
    } catch (const std::exception& e) {
      Warn("http: handler for " + r.Method + " " + r.RequestURI + " from " + remote_ + " failed: " + e.what());
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->HandlerDone(nullptr, true, true); });
      return;
    } catch (...) {
      Warn("http: handler for " + r.Method + " " + r.RequestURI + " from " + remote_ + " failed");
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->HandlerDone(nullptr, true, true); });
      return;
    }
  }
  std::shared_ptr<const Outgoing> out = w.Sent() ? nullptr : w.TakeOutgoing();
  asio::post(socket_.get_executor(), [self = shared_from_this(), out = std::move(out), close = w.Close(),
                                      failed = w.SendFailed()] { self->HandlerDone(out, close, failed); });
}

errors::Error Session::SendFromHandler(std::shared_ptr<const Outgoing> out) {
  auto done = std::make_shared<std::promise<beast::error_code>>();
  std::future<beast::error_code> written = done->get_future();
  asio::post(socket_.get_executor(), [self = shared_from_this(), out, done] {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out->head), asio::buffer(out->body)};
    asio::async_write(self->socket_, buffers, [self, out, done](beast::error_code ec, size_t) {
      if (ec) self->CloseNow();
      done->set_value(ec);
    });
  });
  // A stopped server never runs the write: give up then rather than block
  // its shutdown.
  while (written.wait_for(kSendPoll) != std::future_status::ready) {
    if (server_->stopped) return errors::Error::New("http: Server closed");
  }
  beast::error_code ec = written.get();
  if (ec) return errors::Error::New(ec.message());
  return {};
}

// Back on the strand once the handler has returned: out is the response
// still to write (null when the handler sent it, or failed).
void Session::HandlerDone(std::shared_ptr<const Outgoing> out, bool close, bool failed) {
  busy_ = false;
  if (watching_) {
    beast::error_code ec;
    socket_.cancel(ec);  // only the watch read is pending now
  }
  if (failed) return CloseNow();
  // A client that closed its side gets its answer, and nothing more is read.
  close = close || peerGone_;
  if (!out) return AfterAnswer(close);
  Write(std::move(out), close);
}

std::string SerializeHead(const BufferedResponse& w, const Request& r, bool keepAlive, bool& close,
                          bool& withBody) {
  HeaderMap h = w.FinalHeader();
  int status = w.Status();
  close = !keepAlive || HasToken(h.Values("Connection"), "close");
  h.Del("Connection");
  if (close) {
    if (r.ProtoMinor >= 1) h.Add("Connection", "close");
  } else if (r.ProtoMinor == 0) {
    h.Add("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Add("Date", HTTPDate());

  std::string out = StatusLine(status);
  for (const auto& [name, value] : h.All()) {
    if (!ValidFieldName(name)) continue;
    out += name;
    out += ": ";
    out += SafeFieldValue(value);
    out += "\r\n";
  }
  out += "\r\n";
  withBody = r.Method != "HEAD" && BodyAllowedForStatus(status);
  return out;
}

void Session::Write(std::shared_ptr<const Outgoing> out, bool close) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out->head), asio::buffer(out->body)};
  asio::async_write(socket_, buffers,
                    [self = shared_from_this(), out, close](beast::error_code ec, size_t) {
                      if (ec) return self->CloseNow();
                      self->AfterAnswer(close);
                    });
}

// The answer is out: read the next request or close, once no watch read is
// pending on the socket any more.
void Session::AfterAnswer(bool close) {
  Next next = close ? Next::kClose : Next::kRead;
  if (watching_) {
    next_ = next;
    return;
  }
  if (next == Next::kRead) return ReadHeader();
  CloseGracefully();
}

void Session::Answer(int status, std::string_view detail) {
  parser_.reset();
  Write(std::make_shared<const Outgoing>(Outgoing{ServerAnswer(status, detail), {}}), true);
}

// Half-closes, then reads and drops what the client still sends for a
// moment, so the answer is not lost to a reset caused by unread input.
void Session::CloseGracefully() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseNow();
  drainBuf_ = std::make_unique<std::array<char, 4096>>();
  drainTimer_.emplace(socket_.get_executor());
  drainTimer_->expires_after(kDrainTime);
  drainTimer_->async_wait([self = shared_from_this()](beast::error_code tec) {
    if (!tec) self->CloseNow();
  });
  Drain();
}

void Session::Drain() {
  socket_.async_read_some(asio::buffer(*drainBuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kMaxDrainBytes) return self->CloseNow();
    self->Drain();
  });
}

void Session::CloseNow() {
  beast::error_code ec;
  awaitingHeader_ = false;
  headerTimer_.cancel();
  if (drainTimer_) drainTimer_->cancel();
  socket_.close(ec);
}

}  // namespace

// ---- Listening and accepting ----

errors::Error Server::Impl::OpenAcceptor(const tcp::endpoint& ep, bool dualStack) {
  beast::error_code ec;
  auto fail = [&](const char* op) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return errors::Errorf("listen tcp %s: %s: %s", addr.empty() ? ":80" : addr.c_str(), op,
                          ec.message().c_str());
  };
  if (acceptor.open(ep.protocol(), ec)) return fail("socket");
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("setsockopt");
  if (dualStack && acceptor.set_option(asio::ip::v6_only(false), ec)) return fail("setsockopt");
  if (acceptor.bind(ep, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  port = acceptor.local_endpoint(ec).port();
  return {};
}

errors::Error Server::Impl::Listen() {
  auto hp = SplitListenAddress(addr);
  if (!hp) return errors::Errorf("listen tcp: %s", hp.error().message().c_str());

  // The port: decimal, or a service name such as "http".
  unsigned port = 0;
  const std::string& p = hp->port;
  auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty()) {
    port = 0;
  } else if (perr != std::errc() || end != p.data() + p.size() || port > 65535) {
    struct servent se {};
    struct servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(p.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
      return errors::Errorf("listen tcp: lookup tcp/%s: unknown port", p.c_str());
    }
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }

  if (hp->host.empty()) {
    // All interfaces: one IPv6 socket that also takes IPv4, else IPv4 alone.
    errors::Error err = OpenAcceptor(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), true);
    if (err && acceptor.is_open() == false) {
      beast::error_code ec;
      tcp::acceptor probe(io);
      if (probe.open(tcp::v6(), ec) && (ec == asio::error::address_family_not_supported ||
                                       ec.value() == EAFNOSUPPORT)) {
        return OpenAcceptor(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)), false);
      }
    }
    return err;
  }

  beast::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (ec) {
    // A host name: listen on its first address, IPv4 preferred.
    tcp::resolver resolver(io);
    auto results = resolver.resolve(hp->host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return errors::Errorf("listen tcp: lookup %s: %s", hp->host.c_str(),
                            ec ? ec.message().c_str() : "no such host");
    }
    ip = results.begin()->endpoint().address();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        ip = entry.endpoint().address();
        break;
      }
    }
  }
  bool dualStack = ip.is_v6() && ip.to_v6().is_unspecified();
  return OpenAcceptor(tcp::endpoint(ip, static_cast<uint16_t>(port)), dualStack);
}

void Server::Impl::Accept() {
  // Each connection's socket runs its handlers on a strand of its own.
  acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec && IsTransientAcceptError(ec)) {
    ++acceptRetries;
    acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                : std::min(acceptBackoff * 2, kMaxAcceptBackoff);
    Warn(errors::Sprintf("http: accept error: %s; retrying in %lldms", ec.message().c_str(),
                         static_cast<long long>(acceptBackoff.count())));
    acceptRetry.expires_after(acceptBackoff);
    acceptRetry.async_wait([this](beast::error_code tec) {
      if (!tec) Accept();
    });
    return;
  }
  if (ec) {
    beast::error_code lec;
    tcp::endpoint local = acceptor.local_endpoint(lec);
    return Fail(errors::Errorf("accept tcp %s: accept: %s", FormatRemoteAddr(local).c_str(),
                               ec.message().c_str()));
  }
  acceptBackoff = std::chrono::milliseconds(0);

  beast::error_code rec;
  tcp::endpoint remote = socket.remote_endpoint(rec);
  if (!rec) {
    // Detect peers that vanished without a word, since nothing else times out.
    socket.set_option(tcp::no_delay(true), rec);
    socket.set_option(asio::socket_base::keep_alive(true), rec);
    int idle = 15, interval = 15;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    auto strand = socket.get_executor();
    auto session = std::make_shared<Session>(std::move(socket), &core, FormatRemoteAddr(remote));
    asio::post(strand, [session] { session->Start(); });
  }
  Accept();
}

// Runs the I/O loop until stopped. An exception escaping one completion
// handler (out of memory) costs that operation only; the loop goes on.
void Server::Impl::RunIO() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Warn(std::string("http: error in I/O loop: ") + e.what());
    } catch (...) {
      Warn("http: unknown error in I/O loop");
    }
  }
}

void Server::Impl::Fail(errors::Error err) {
  {
    std::lock_guard lk(mu);
    if (!failure) failure = std::move(err);
  }
  core.stopped = true;
  io.stop();
}

// ---- Server ----

Server::Server(std::string addr, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(handler), std::move(options))) {}

Server::~Server() = default;

errors::Error Server::Listen() {
  std::lock_guard lk(impl_->mu);
  if (impl_->listening) return {};
  errors::Error err = impl_->Listen();
  if (!err) impl_->listening = true;
  return err;
}

uint16_t Server::Port() const { return impl_->port; }

uint64_t Server::AcceptRetries() const { return impl_->acceptRetries; }

errors::Error Server::Serve() {
  if (errors::Error err = Listen()) return err;
  auto guard = asio::make_work_guard(impl_->io);
  asio::post(impl_->io, [this] { impl_->Accept(); });
  std::vector<std::thread> ioThreads;
  for (int i = 1; i < kIOThreads; ++i) ioThreads.emplace_back([this] { impl_->RunIO(); });
  impl_->RunIO();
  for (std::thread& t : ioThreads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::lock_guard lk(impl_->mu);
  return impl_->failure ? impl_->failure : errors::Error::New("http: Server closed");
}

void Server::Shutdown() { impl_->Fail(errors::Error::New("http: Server closed")); }

errors::Error ListenAndServe(const std::string& addr, Handler handler, ServerOptions options) {
  Server server(addr, std::move(handler), std::move(options));
  return server.Serve();
}

}  // namespace quorle::http
