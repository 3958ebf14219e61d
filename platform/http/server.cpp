// The HTTP/1.x server: an acceptor and one Session per connection on an
// io_context run by a few I/O threads, each session on a strand of its own;
// handlers run on two WorkerPools (a quick lane and a blocking lane).
//
// A session (over plain TCP or, after its handshake, over TLS: the same
// code on either stream) reads one request header, hands the request to a
// worker, and
// watches the connection while the worker runs: bytes of a next pipelined
// request are kept, a reset tells the handler that its client has gone, and
// the end of the stream is probed if the answer is slow (see
// Session::Probe). Once the worker has
// produced the whole response, the session writes it (unless the handler
// sent it itself), drops what is left of a small body, and reads the next
// request. Pipelined requests wait in the read buffer, so they are answered
// in order. Requests that are malformed, too large or of an unsupported
// version are answered here and never reach a handler. Every wait on the
// socket has a deadline (Beast's stream expiry) except the watch while a
// handler runs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <utility>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "platform/http/address.h"
#include "platform/http/http.h"
#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/target.h"
#include "platform/http/workers.h"

namespace quorle::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Limits on what one request may make us hold in memory (the others are
// ServerOptions).
constexpr uint32_t kMaxHeaderBytes = 1 << 20;      // request line and header fields
constexpr uint64_t kMaxBodyBytes = 10 << 20;       // declared request body: more is 413
// A Content-Length body up to this size that has not fully arrived with its
// header is read and dropped after the answer, keeping the connection; a
// larger one is not waited for (the connection closes after the answer).
constexpr uint64_t kMaxDiscardBytes = 64 << 10;
constexpr uint64_t kMaxDrainBytes = 4 << 20;       // read and dropped before closing
constexpr auto kDrainTime = std::chrono::seconds(1);  // ditto, at most this long
// While a handler runs, the bytes of a next request are read ahead up to
// this much; past it the connection is not watched for the rest of the
// handler (a client that sends is still there).
constexpr size_t kMaxReadAhead = 64 << 10;
// AwaitSlot looks again after 1 ms, then doubling up to 64 ms: an answer
// taken in a few milliseconds lets the waiting request through at once,
// and a wait of SlotWait costs a connection some twenty wake-ups.
constexpr auto kFirstSlotCheck = std::chrono::milliseconds(1);
constexpr auto kLastSlotCheck = std::chrono::milliseconds(64);
constexpr size_t kWatchReadBytes = 4096;
// The first this many bytes of each read-buffer block are outside
// ServerOptions::MaxHeldBytes; only what a block has beyond them draws on
// the shared budget. A buffer grows by doubling what it holds, so a header
// of 16 KiB (a browser's cookies at their largest) ends in a block of at
// most 32 KiB: an ordinary request never waits on the budget, whatever
// other connections hold. With the connection ceiling this bounds what
// headers can hold outside the budget (kMaxConnections x 32 KiB).
constexpr size_t kFreeBufferBytes = 32 << 10;
// A TLS session's first read, before the handshake: enough to tell a TLS
// record (kTLSHandshakeRecord) from a plain HTTP request.
constexpr size_t kFirstBytes = 512;
constexpr unsigned char kTLSHandshakeRecord = 0x16;
constexpr int kIOThreads = 2;
// The quick lane serves requests that never block for long; the blocking
// lane those that may (see ServerOptions::MayBlock). Workers are started on
// the I/O threads, so the ceilings also bound how long a burst of requests
// keeps those threads starting workers instead of serving sockets; requests
// beyond a ceiling wait in order without a thread.
constexpr size_t kQuickIdleWorkers = 2;
constexpr size_t kQuickMaxWorkers = 64;
constexpr size_t kBlockingIdleWorkers = 4;
constexpr size_t kBlockingMaxWorkers = 64;

constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

// Descriptors the connection ceiling leaves to the rest of the process:
// the listening socket, the I/O loop's own (epoll, eventfd, timerfd), the
// daemon's socket, the log file and its rotation, standard streams, and
// room for accept to take a connection it then closes. 64 is several times
// what these use.
constexpr size_t kReservedDescriptors = 64;
// The ceiling is never set below this, whatever the open-files limit.
constexpr size_t kMinConnections = 16;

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

// What the read buffers of all sessions hold beyond the first
// kFreeBufferBytes of each block: a block whose excess would take the total
// past the limit is refused (std::length_error, which Beast's reads report
// as buffer_overflow).
struct HeldBudget {
  explicit HeldBudget(size_t l) : limit(l) {}
  const size_t limit;
  std::atomic<size_t> held{0};
};

// Blocks of kDirectBytes and more come straight from the kernel and go back
// to it when freed. A connection's read buffer grows to the size of the
// largest header it sent (up to 1 MiB); taken from the heap, which gives
// back only free memory at its top, hundreds of such buffers could keep the
// process that large after their connections closed. What a block has
// beyond kFreeBufferBytes is counted in the server's HeldBudget.
template <class T>
struct BudgetAllocator {
  using value_type = T;
  static constexpr size_t kDirectBytes = 64 << 10;

  explicit BudgetAllocator(HeldBudget* b) noexcept : budget(b) {}
  template <class U>
  BudgetAllocator(const BudgetAllocator<U>& o) noexcept : budget(o.budget) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    const size_t counted = Counted(bytes);
    size_t before = budget->held.fetch_add(counted);
    if (counted > 0 && before + counted > budget->limit) {
      budget->held.fetch_sub(counted);
      throw std::length_error("http: read buffers over budget");
    }
    if (bytes < kDirectBytes) {
      try {
        return static_cast<T*>(::operator new(bytes));
      } catch (...) {
        budget->held.fetch_sub(counted);
        throw;
      }
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      budget->held.fetch_sub(counted);
      throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kDirectBytes) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
    budget->held.fetch_sub(Counted(bytes));
  }
  static size_t Counted(size_t bytes) { return bytes > kFreeBufferBytes ? bytes - kFreeBufferBytes : 0; }
  template <class U>
  bool operator==(const BudgetAllocator<U>& o) const noexcept {
    return budget == o.budget;
  }

  HeldBudget* budget;
};
using ReadBuffer = beast::basic_flat_buffer<BudgetAllocator<char>>;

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

// Blocking-lane answers of each client address that are being written:
// from the handler's return (or its Send) to the end of the write. A
// handler that runs or waits counts nothing.
class AddressSlots {
 public:
  explicit AddressSlots(size_t max) : max_(max) {}
  // Whether address has its maximum of answers being written.
  bool Full(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = inUse_.find(address);
    return it != inUse_.end() && it->second >= max_;
  }
  void Take(const std::string& address) {
    std::lock_guard lk(mu_);
    ++inUse_[address];
  }
  void Give(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = inUse_.find(address);
    if (it != inUse_.end() && --it->second == 0) inUse_.erase(it);
  }

 private:
  const size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> inUse_;
};

// What the registry of connections can ask of a session.
class Closable {
 public:
  // Closes the connection if it is still waiting for a request (on its
  // strand, later).
  virtual void CloseIfIdle() = 0;
  // The server is stopping (on its strand, later): a connection waiting for
  // a request closes; one whose request is being answered closes after it.
  virtual void StopServing() = 0;

 protected:
  ~Closable() = default;
};

// The open connections, in total and per client address, under their
// ceilings. When a new connection would pass a ceiling, the connection that
// has waited longest for a request (of the same address, for the
// per-address ceiling) is closed to make room; with none waiting, the new
// one is refused.
class Connections {
 public:
  Connections(size_t max, size_t perAddress) : max_(max), perAddress_(perAddress) {}

  // Registers a new connection from address. Returns its id, or 0 when it
  // must be refused; *evict is set to a waiting connection to close, if one
  // must make room.
  uint64_t Add(const std::string& address, std::weak_ptr<Closable> session, std::shared_ptr<Closable>* evict) {
    std::lock_guard lk(mu_);
    size_t& fromAddress = perAddress_count_[address];
    const bool addressFull = fromAddress >= perAddress_;
    if (addressFull || entries_.size() - evicting_ >= max_) {
      auto victim = OldestIdle(addressFull ? &address : nullptr);
      if (victim == entries_.end()) {
        if (fromAddress == 0) perAddress_count_.erase(address);
        return 0;
      }
      // Counted out now: its descriptor goes as soon as its strand runs.
      victim->second.idleSince = 0;
      victim->second.evicted = true;
      ++evicting_;
      *evict = victim->second.session.lock();
    }
    ++fromAddress;
    const uint64_t id = ++lastId_;
    entries_.emplace(id, Entry{address, std::move(session), 0, false});
    peak_ = std::max(peak_, entries_.size());
    return id;
  }
  // The connection waits for a request (idle) or not.
  void SetIdle(uint64_t id, bool idle) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.idleSince = idle ? ++clock_ : 0;
  }
  // Unregisters a closed connection. Returns true when the connections
  // open have fallen far below their peak since the last time it said so
  // (kTrimAfterClosed): the moment to give freed memory back.
  bool Remove(uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (it->second.evicted) --evicting_;
    auto count = perAddress_count_.find(it->second.address);
    if (count != perAddress_count_.end() && --count->second == 0) perAddress_count_.erase(count);
    entries_.erase(it);
    if (entries_.empty() && whenEmpty_) {
      auto call = std::exchange(whenEmpty_, nullptr);
      lk.unlock();
      call();
      return false;
    }
    if (peak_ - entries_.size() < kTrimAfterClosed || entries_.size() > peak_ / 2) return false;
    peak_ = entries_.size();
    return true;
  }
  size_t Open() {
    std::lock_guard lk(mu_);
    return entries_.size();
  }
  // The open connections' sessions.
  std::vector<std::shared_ptr<Closable>> Sessions() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Closable>> out;
    out.reserve(entries_.size());
    for (auto& [id, e] : entries_) {
      if (auto s = e.session.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  // Calls done once, when no connection is open (at once if none is);
  // an empty function cancels the call. done runs with no lock held, on
  // the thread that closed the last connection, and must be quick.
  void WhenEmpty(std::function<void()> done) {
    std::unique_lock lk(mu_);
    whenEmpty_ = std::move(done);
    if (!entries_.empty() || !whenEmpty_) return;
    auto call = std::exchange(whenEmpty_, nullptr);
    lk.unlock();
    call();
  }

  // Memory is given back once this many connections have closed since the
  // peak and fewer than half of it remain: after a burst, not on every
  // close.
  static constexpr size_t kTrimAfterClosed = 256;

 private:
  struct Entry {
    std::string address;
    std::weak_ptr<Closable> session;
    uint64_t idleSince;  // 0: busy; else the order in which it became idle
    bool evicted;
  };
  using Map = std::unordered_map<uint64_t, Entry>;
  // The longest idle connection (of address, if given); end() if none.
  // Linear, but only when a ceiling is reached.
  Map::iterator OldestIdle(const std::string* address) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.idleSince == 0 || (address && e.address != *address)) continue;
      if (best == entries_.end() || e.idleSince < best->second.idleSince) best = it;
    }
    return best;
  }

  const size_t max_;
  const size_t perAddress_;
  std::mutex mu_;
  Map entries_;
  std::unordered_map<std::string, size_t> perAddress_count_;
  std::function<void()> whenEmpty_;
  size_t evicting_ = 0;
  uint64_t lastId_ = 0;
  uint64_t clock_ = 0;
  size_t peak_ = 0;
};

// What every session needs from its server.
struct ServerCore {
  ServerCore(Handler h, ServerOptions o, HeldBudget& b, AddressSlots& s, Connections& c)
      : handler(std::move(h)), options(std::move(o)), budget(b), slots(s), connections(c) {}
  // Tells the options' OnLimit, if any.
  void Limit(std::string_view remote, std::string_view what) const {
    if (options.OnLimit) options.OnLimit(remote, what);
  }
  const Handler handler;
  const ServerOptions options;
  HeldBudget& budget;
  AddressSlots& slots;
  Connections& connections;
  std::stop_source stopped;  // requested once the I/O loop no longer runs
  std::atomic<bool> stopping{false};  // Shutdown was called: answer what is in flight, take nothing new
  WorkerPool quick{kQuickIdleWorkers, kQuickMaxWorkers};
  WorkerPool blocking{kBlockingIdleWorkers, kBlockingMaxWorkers};
};

// One answer being written in an address's count, taken back when
// destroyed.
class AddressSlot {
 public:
  AddressSlot(AddressSlots* slots, std::string address) : slots_(slots), address_(std::move(address)) {
    slots_->Take(address_);
  }
  ~AddressSlot() { slots_->Give(address_); }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

 private:
  AddressSlots* slots_;
  std::string address_;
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

// The ceiling on open connections: ServerOptions::MaxConnections, and below
// the soft limit on open files (read once, at start) less the descriptors
// the rest of the process needs.
size_t ConnectionCeiling(const ServerOptions& o) {
  size_t ceiling = o.MaxConnections;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const size_t files = static_cast<size_t>(lim.rlim_cur);
    ceiling = std::min(ceiling, files > kReservedDescriptors + kMinConnections ? files - kReservedDescriptors
                                                                                : kMinConnections);
  }
  return std::max(ceiling, kMinConnections);
}

size_t PerAddressCeiling(const ServerOptions& o) {
  if (o.MaxConnectionsPerAddress > 0) return o.MaxConnectionsPerAddress;
  return std::max<size_t>(1, ConnectionCeiling(o) / 4);
}

struct Server::Impl {
  Impl(std::string a, Handler h, ServerOptions o)
      : addr(std::move(a)),
        budget(o.MaxHeldBytes),
        slots(o.MaxBlockingPerAddress),
        connections(ConnectionCeiling(o), PerAddressCeiling(o)),
        core(std::move(h), std::move(o), budget, slots, connections) {}
  // A handler waiting in Send gives up rather than hold up destruction.
  ~Impl() { core.stopped.request_stop(); }

  errors::Error Listen();
  errors::Error OpenAcceptor(const tcp::endpoint& ep, bool dualStack);
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void StartSession(tcp::socket socket, std::string remoteAddr);
  template <class S>
  void Admit(std::shared_ptr<S> session, const std::string& address);
  void Fail(errors::Error err);
  void Stop();
  void RunIO();

  const std::string addr;
  // Outlive the sessions, which give their bytes, slots and places back.
  HeldBudget budget;
  AddressSlots slots;
  Connections connections;
  // Destroyed after core: pending operations own the sessions.
  asio::io_context io{kIOThreads};
  // The acceptor's work (accepting, retrying, closing it at a stop) runs
  // in order on this strand: two I/O threads run io, and an acceptor may
  // not be used by two at once (a stop at once after the start raced the
  // first accept).
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(io)};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer stopTimer{io};  // the stop's bound (StopTimeout)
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

// The outcome of a write that a handler waits for in Send.
struct SendResult {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<beast::error_code> ec;
  void Set(beast::error_code e) {
    std::lock_guard lk(mu);
    ec = e;
    cv.notify_all();
  }
};

// What a handler's response writer needs of its session.
class Sender {
 public:
  // From the handler's worker: writes out and waits until it is written,
  // the write deadline passed, or the server stopped.
  virtual errors::Error SendFromHandler(std::shared_ptr<const Outgoing> out) = 0;

 protected:
  ~Sender() = default;
};

using TLSStream = asio::ssl::stream<beast::tcp_stream>;

// One client connection over Stream: beast::tcp_stream (plain HTTP) or
// TLSStream (HTTPS; the same HTTP code after the handshake). Owned through
// shared pointers by whatever operation is pending on it: a read, a timer,
// a handler on a worker, or a write. Every member is used on the session's
// strand only.
template <class Stream>
class Session final : public Sender, public Closable, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  // tls: the context of a TLS session (null for plain ones); kept for the
  // session's life, as the stream's TLS state refers to it.
  Session(tcp::socket socket, ServerCore* server, std::string remote, std::string address,
          std::shared_ptr<asio::ssl::context> tls)
      : tls_(std::move(tls)),
        stream_(MakeStream(std::move(socket), tls_.get())),
        server_(server),
        connections_(server->connections),
        remote_(std::move(remote)),
        address_(std::move(address)),
        buffer_(BudgetAllocator<char>(&server->budget)),
        probeTimer_(stream_.get_executor()) {
    buffer_.max_size(kMaxHeaderBytes + kWatchReadBytes);
  }

  ~Session() { Unregister(); }

  // id: the session's place in ServerCore::connections.
  void Start(uint64_t id);
  const std::string& Remote() const { return remote_; }
  auto Executor() { return stream_.get_executor(); }

  errors::Error SendFromHandler(std::shared_ptr<const Outgoing> out) override;
  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kReading && self->idle_) self->CloseNow();
    });
  }
  void StopServing() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closeAfter_ = true;
      // Waiting for a request (or the rest of an answered request's body):
      // no answer is owed.
      if (self->phase_ == Phase::kReading) self->CloseNow();
    });
  }

 private:
  // Where the connection is; each phase names what is pending on it.
  enum class Phase {
    kReading,    // a request header, or after the answer the rest of a small body
    kHandling,   // a handler runs (see Watch for what watches the socket)
    kSending,    // a handler runs and its Send is being written
    kAnswering,  // the handler is done: ending the watch, then writing the answer
    kClosing,    // the answer is out: dropping what the client still sends
    kClosed,
  };
  // What watches the socket while a handler runs.
  enum class Watch {
    kOff,      // nothing (read-ahead full)
    kReading,  // a read for the client's next bytes or its end
    kWaiting,  // the client ended its side; the answer has HalfCloseWait to be ready
    kProbing,  // the client ended its side and got "100 Continue"; waiting for a reset
    kEnded,    // the client ended its side: nothing more is read, ever (after
               // an end, Asio 1.74 may never complete another read)
  };

  static Stream MakeStream(tcp::socket socket, asio::ssl::context* tls) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), *tls);
    } else {
      return Stream(std::move(socket));
    }
  }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void Handshake();
  void OnFirstBytes(const beast::error_code& ec, size_t n);
  void ReadRequest();
  void OnHeader(const beast::error_code& ec);
  void OnReadError(const beast::error_code& ec);
  void Dispatch(bool closeAfter);
  void AwaitSlot(std::shared_ptr<Request> r, bool keepAlive, std::chrono::steady_clock::time_point until,
                 std::chrono::milliseconds step);
  void Submit(Request r, bool keepAlive, bool blocks);
  void TooMany();
  void StartWatch();
  void OnWatch(const beast::error_code& ec, size_t n);
  void AwaitAnswerThenProbe();
  void Probe();
  void RunHandler(const Request& r, bool keepAlive);  // on a worker
  void HandlerDone(std::shared_ptr<const Outgoing> out, bool close, bool failed);
  void WriteAnswer();
  void AfterAnswer();
  void Answer(int status, std::string_view detail);
  void CloseGracefully();
  void Drain();
  void CloseNow();
  void Expire(std::chrono::milliseconds limit);
  void SetIdle(bool idle);
  void Unregister();

  std::shared_ptr<asio::ssl::context> tls_;
  Stream stream_;
  ServerCore* server_;
  Connections& connections_;  // outlives the sessions, unlike *server_
  const std::string remote_;   // "127.0.0.1:40112"
  const std::string address_;  // "127.0.0.1": the per-address cap's key
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;  // the request being read, or whose body is left
  Phase phase_ = Phase::kReading;
  Watch watch_ = Watch::kOff;
  bool http11_ = false;      // the current request is HTTP/1.1
  bool closeAfter_ = false;  // the connection ends after the current answer
  bool tlsUp_ = false;       // the TLS handshake is done: the stream speaks TLS
  bool blocks_ = false;      // the current request runs in the blocking lane
  bool idle_ = false;        // waiting for a request: the first closed at the ceiling
  uint64_t id_ = 0;          // the place in the connection registry, 0 once given back
  bool keepDeadline_ = false;  // the first request's deadline runs from the accept
  std::shared_ptr<const Outgoing> answer_;  // written once the watch has ended
  std::optional<AddressSlot> slot_;        // the current answer's place in MaxBlockingPerAddress
  std::stop_source gone_;                  // the running request's ClientGone
  asio::steady_timer probeTimer_;  // the half-close probe; before a handler runs, AwaitSlot's checks
  std::unique_ptr<std::array<char, 4096>> drainBuf_;  // only while closing
  std::unique_ptr<std::array<char, kFirstBytes>> firstBytes_;  // only before the handshake
  uint64_t drained_ = 0;
};

// The server's response writer: buffers like every BufferedResponse, and
// sends through its session when the handler calls Send.
class SessionResponse : public BufferedResponse {
 public:
  // stopping: the server's flag; an answer taken once it is set ends its
  // connection.
  SessionResponse(Sender& session, const Request& r, bool keepAlive, const std::atomic<bool>& stopping)
      : session_(session), request_(r), keepAlive_(keepAlive), stopping_(stopping) {}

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
    out->head = SerializeHead(*this, request_, keepAlive_ && !stopping_, close_, withBody);
    if (withBody) out->body = TakeBody();
    return out;
  }

  bool Sent() const { return sent_; }
  bool SendFailed() const { return static_cast<bool>(sendErr_); }
  bool Close() const { return close_; }

 private:
  static errors::Error AlreadySent() { return errors::Error::New("http: write after the response was sent"); }

  Sender& session_;
  const Request& request_;
  const bool keepAlive_;
  const std::atomic<bool>& stopping_;
  bool sent_ = false;
  bool close_ = false;
  errors::Error sendErr_;
};

template <class Stream>
void Session<Stream>::Expire(std::chrono::milliseconds limit) {
  if (limit.count() > 0) {
    Tcp().expires_after(limit);
  } else {
    Tcp().expires_never();
  }
}

template <class Stream>
void Session<Stream>::SetIdle(bool idle) {
  if (idle == idle_ || id_ == 0) return;
  idle_ = idle;
  server_->connections.SetIdle(id_, idle);
}

// Gives the connection's place back; after a burst of connections has
// ended, the memory they freed too (a few milliseconds, once per burst).
// Also from the destructor, when the server may be gone but its registry
// is not.
template <class Stream>
void Session<Stream>::Unregister() {
  if (id_ == 0) return;
  if (connections_.Remove(std::exchange(id_, 0))) ::malloc_trim(0);
}

template <class Stream>
void Session<Stream>::Start(uint64_t id) {
  id_ = id;
  if constexpr (kTLS) {
    return Handshake();
  } else {
    ReadRequest();
  }
}

// A TLS session first reads the client's first bytes, below TLS, to tell
// a TLS client from one that speaks plain HTTP to the HTTPS port (which gets
// a plain 400 saying so); then handshakes. The handshake is inside the
// first request's deadline (RequestTimeout from the accept): a client that
// never finishes it holds its descriptor no longer than one that never
// finishes its header.
template <class Stream>
void Session<Stream>::Handshake() {
  Expire(server_->options.RequestTimeout);
  SetIdle(true);
  keepDeadline_ = true;
  firstBytes_ = std::make_unique<std::array<char, kFirstBytes>>();
  Tcp().async_read_some(asio::buffer(*firstBytes_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->OnFirstBytes(ec, n);
  });
}

template <class Stream>
void Session<Stream>::OnFirstBytes(const beast::error_code& ec, size_t n) {
  if constexpr (kTLS) {
    if (ec || n == 0) return CloseNow();
    const unsigned char first = static_cast<unsigned char>((*firstBytes_)[0]);
    if (first != kTLSHandshakeRecord) {
      // An HTTP method starts with a capital letter; anything else is not
      // worth an answer.
      if (first < 'A' || first > 'Z') return CloseNow();
      closeAfter_ = true;
      answer_ = std::make_shared<const Outgoing>(
          Outgoing{ServerAnswer(400, "client sent an HTTP request to an HTTPS server"), {}});
      phase_ = Phase::kAnswering;
      Tcp().expires_after(server_->options.WriteTimeout);
      return asio::async_write(Tcp(), asio::buffer(answer_->head),
                               [self = this->shared_from_this()](beast::error_code wec, size_t) {
                                 if (wec) return self->CloseNow();
                                 self->answer_.reset();
                                 self->CloseGracefully();
                               });
    }
    // Fewer buffers for idle connections: OpenSSL frees its record buffers
    // while nothing is pending.
    SSL_set_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    auto first_bytes = asio::buffer(*firstBytes_, n);
    stream_.async_handshake(asio::ssl::stream_base::server, first_bytes,
                            [self = this->shared_from_this()](beast::error_code hec, size_t) {
                              self->firstBytes_.reset();
                              if (hec) return self->CloseNow();
                              self->tlsUp_ = true;
                              self->ReadRequest();
                            });
  }
}

template <class Stream>
void Session<Stream>::ReadRequest() {
  phase_ = Phase::kReading;
  if (server_->stopping) return CloseNow();  // a stop began before this request
  // Release what a large earlier request made the buffer grow to.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  parser_.emplace(server_->options.MaxHeaderFields);
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  parser_->eager(true);
  if (watch_ == Watch::kEnded) {
    // Only what was read before the end: a whole request, or the close.
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (parser_->is_header_done()) return OnHeader({});
    if (ec && ec != bhttp::error::need_more) return OnReadError(ec);
    return CloseNow();
  }
  if (!std::exchange(keepDeadline_, false)) Expire(server_->options.RequestTimeout);
  SetIdle(true);
  bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
    self->OnHeader(ec);
  });
}

template <class Stream>
void Session<Stream>::OnHeader(const beast::error_code& ec) {
  SetIdle(false);
  if (ec) return OnReadError(ec);
  RequestParser& p = *parser_;
  Request& r = p.Get();
  if (p.Version() / 10 != 1) return Answer(505, "unsupported protocol version");

  std::vector<std::string> hosts = r.Header.Values("Host");
  if (p.Version() >= 11 && hosts.empty()) return Answer(400, "missing required Host header");
  if (hosts.size() > 1) return Answer(400, "too many Host headers");
  if (hosts.size() == 1 && !ValidHost(hosts[0])) return Answer(400, "malformed Host header");
  if (!hosts.empty()) r.Host = hosts[0];

  // Only "chunked" alone is understood; any other coding would leave the
  // body's end unknown.
  if (r.Header.Has("Transfer-Encoding") &&
      (!p.chunked() || !EqualFold(r.Header.Get("Transfer-Encoding"), "chunked"))) {
    return Answer(501, "unsupported transfer encoding");
  }
  bool expectContinue = false;
  if (r.Header.Has("Expect")) {
    if (!EqualFold(r.Header.Get("Expect"), "100-continue")) return Answer(417, "");
    expectContinue = true;
  }

  // The body: drop what came with the header. The client of a small body
  // that is still on its way gets its answer first, then the rest is
  // dropped; any other body is not waited for.
  bool closeAfter = !p.keep_alive();
  if (!p.is_done()) {
    beast::error_code pec;
    while (buffer_.size() > 0 && !p.is_done()) {
      size_t used = p.put(buffer_.data(), pec);
      buffer_.consume(used);
      if (pec) break;
    }
    if (pec && pec != bhttp::error::need_more) return OnReadError(pec);
    if (!p.is_done()) {
      auto left = p.content_length_remaining();
      if (p.chunked() || expectContinue || !left || *left > kMaxDiscardBytes) closeAfter = true;
    }
  }
  Dispatch(closeAfter);
}

template <class Stream>
void Session<Stream>::OnReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::buffer_overflow) server_->Limit(remote_, "read buffer budget");
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Answer(431, "");
  if (ec == bhttp::error::body_limit) return Answer(413, "");
  if (ec == bhttp::error::bad_version &&
      HasWellFormedVersion({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
    return Answer(505, "unsupported protocol version");
  }
  // A peer that went away or timed out, possibly mid-request: nobody to answer.
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
    return CloseNow();
  }
  Answer(400, "");
}

template <class Stream>
void Session<Stream>::Dispatch(bool closeAfter) {
  Request r = std::move(parser_->Get());
  if (parser_->is_done()) parser_.reset();
  const std::string target = r.RequestURI;
  if (ParseTarget(r.Method, target, r)) return Answer(400, "malformed request target");
  r.RemoteAddr = remote_;
  r.TLS = kTLS;
  http11_ = r.ProtoMinor >= 1;
  closeAfter_ = closeAfter;
  const bool keepAlive = !closeAfter;

  const auto& mayBlock = server_->options.MayBlock;
  const bool blocks = !mayBlock || mayBlock(r);
  if (blocks && server_->slots.Full(address_)) {
    if (server_->options.SlotWait.count() <= 0) return TooMany();
    return AwaitSlot(std::make_shared<Request>(std::move(r)), keepAlive,
                     std::chrono::steady_clock::now() + server_->options.SlotWait, kFirstSlotCheck);
  }
  Submit(std::move(r), keepAlive, blocks);
}

template <class Stream>
void Session<Stream>::TooMany() {
  static constexpr std::string_view kTooMany = "too many requests from this address";
  server_->Limit(remote_, kTooMany);
  Answer(429, kTooMany);
}

// A blocking request whose address has all its answers being written looks
// again after `step`, doubling up to kLastSlotCheck, until one is taken
// (answers over a working link take milliseconds) or SlotWait is over. It
// holds no worker meanwhile, and the socket is not watched (the wait is
// short). A stop lets it through at once: its lane then answers 503.
template <class Stream>
void Session<Stream>::AwaitSlot(std::shared_ptr<Request> r, bool keepAlive,
                                std::chrono::steady_clock::time_point until, std::chrono::milliseconds step) {
  phase_ = Phase::kHandling;  // an answer is owed: neither a ceiling nor a stop closes it
  probeTimer_.expires_at(std::min(until, std::chrono::steady_clock::now() + step));
  probeTimer_.async_wait([self = this->shared_from_this(), r = std::move(r), keepAlive, until,
                          step](const beast::error_code&) mutable {
    if (self->phase_ == Phase::kClosed) return;
    if (self->server_->stopping || !self->server_->slots.Full(self->address_)) {
      return self->Submit(std::move(*r), keepAlive, true);
    }
    if (std::chrono::steady_clock::now() >= until) return self->TooMany();
    self->AwaitSlot(std::move(r), keepAlive, until, std::min(step * 2, kLastSlotCheck));
  });
}

template <class Stream>
void Session<Stream>::Submit(Request r, bool keepAlive, bool blocks) {
  blocks_ = blocks;
  gone_ = std::stop_source();
  r.ClientGone = gone_.get_token();
  phase_ = Phase::kHandling;
  WorkerPool& lane = blocks ? server_->blocking : server_->quick;
  lane.Submit([self = this->shared_from_this(), r = std::move(r), keepAlive] { self->RunHandler(r, keepAlive); });
  // The worker's answer comes back through the strand, so after this.
  StartWatch();
}

// Reads ahead while the handler runs: bytes are the start of a next
// request, a reset means the client has gone, and the end of the stream is
// probed.
template <class Stream>
void Session<Stream>::StartWatch() {
  if (watch_ == Watch::kEnded) return;
  watch_ = Watch::kOff;
  if (buffer_.size() >= kMaxReadAhead) return;
  std::optional<ReadBuffer::mutable_buffers_type> space;
  try {
    space.emplace(buffer_.prepare(kWatchReadBytes));
  } catch (const std::length_error&) {
    return;  // the budget is spent: no read-ahead for now
  }
  watch_ = Watch::kReading;
  // No deadline for the watch; but while the handler's Send is written,
  // leave the write's deadline alone (the read's is still "never").
  if (phase_ != Phase::kSending) Tcp().expires_never();
  stream_.async_read_some(*space, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->OnWatch(ec, n);
  });
}

template <class Stream>
void Session<Stream>::OnWatch(const beast::error_code& ec, size_t n) {
  buffer_.commit(n);
  if (phase_ == Phase::kClosed) return;
  // After the end of the stream, requests already read are still answered;
  // then the connection closes.
  // Over TLS, a close_notify reads as the end, and so does a plain end
  // of the TCP stream without one.
  const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  watch_ = ended ? Watch::kEnded : Watch::kOff;
  const bool failed = ec && !ended && ec != asio::error::operation_aborted;
  if (failed) {
    closeAfter_ = true;
    gone_.request_stop();
  }
  if (phase_ == Phase::kAnswering) return WriteAnswer();  // the handler is done
  if (!ec) return StartWatch();
  // Over TLS, the probe's interim answer would have to go through TLS and
  // the end of the stream counts as a half-close (as for HTTP/1.0): the
  // answer is written and a closed socket's reset ends it.
  if (ended && phase_ == Phase::kHandling && http11_ && !kTLS) AwaitAnswerThenProbe();
}

// A client that half-closes and waits (printf ... | nc -N) should see only
// its answer: the probe is sent only if the answer is not ready within
// HalfCloseWait.
template <class Stream>
void Session<Stream>::AwaitAnswerThenProbe() {
  watch_ = Watch::kWaiting;
  probeTimer_.expires_after(server_->options.HalfCloseWait);
  probeTimer_.async_wait([self = this->shared_from_this()](beast::error_code tec) {
    if (tec || self->watch_ != Watch::kWaiting) return;
    self->watch_ = Watch::kEnded;
    if (self->phase_ == Phase::kHandling) self->Probe();
  });
}

// The client ended its sending side while its handler runs: either it
// half-closed and still reads, or it closed altogether (as a client that
// gave up does), which the end of the stream alone cannot tell. An interim
// "100 Continue" tells them apart: an HTTP/1.1 client must take unsolicited
// 1xx answers, while a closed socket answers it with a reset. Nothing of the
// response has been written yet (phase kHandling), so the probe goes first
// and whole: the send buffer is empty.
template <class Stream>
void Session<Stream>::Probe() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  ssize_t n = ::send(Tcp().socket().native_handle(), kContinue.data(), kContinue.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kContinue.size())) {
    gone_.request_stop();
    return;
  }
  watch_ = Watch::kProbing;
  probeTimer_.expires_after(server_->options.HalfCloseProbe);
  probeTimer_.async_wait([self = this->shared_from_this()](beast::error_code tec) {
    if (tec || self->watch_ != Watch::kProbing) return;
    self->watch_ = Watch::kEnded;
    // A reset after the end of the stream shows as the socket's error
    // (reads keep reporting the end).
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(self->Tcp().socket().native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      self->gone_.request_stop();
    }
  });
}

// On a worker thread: the handler may block as long as it likes.
template <class Stream>
void Session<Stream>::RunHandler(const Request& r, bool keepAlive) {
  // Once the server is stopping, an answer ends its connection; a request
  // that waited in its lane until then is not started.
  SessionResponse w(*this, r, keepAlive, server_->stopping);
  if (server_->stopping) {
    Error(w, "server shutting down", 503);
  } else if (r.RequestURI == "*" && r.Method == "OPTIONS") {
    w.WriteHeader(200);  // the server's own answer; no handler serves "*"
  } else {
    try {
      server_->handler(w, r);
    } catch (const std::exception& e) {
      Warn("http: handler for " + r.Method + " " + r.RequestURI + " from " + remote_ + " failed: " + e.what());
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->HandlerDone(nullptr, true, true); });
      return;
    } catch (...) {
      Warn("http: handler for " + r.Method + " " + r.RequestURI + " from " + remote_ + " failed");
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->HandlerDone(nullptr, true, true); });
      return;
    }
  }
  std::shared_ptr<const Outgoing> out = w.Sent() ? nullptr : w.TakeOutgoing();
  asio::post(stream_.get_executor(), [self = this->shared_from_this(), out = std::move(out), close = w.Close(),
                                      failed = w.SendFailed()] { self->HandlerDone(out, close, failed); });
}

template <class Stream>
errors::Error Session<Stream>::SendFromHandler(std::shared_ptr<const Outgoing> out) {
  auto result = std::make_shared<SendResult>();
  asio::post(stream_.get_executor(), [self = this->shared_from_this(), out, result] {
    if (self->phase_ == Phase::kClosed) return result->Set(asio::error::not_connected);
    self->phase_ = Phase::kSending;
    if (self->blocks_) self->slot_.emplace(&self->server_->slots, self->address_);
    self->Expire(self->server_->options.WriteTimeout);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out->head), asio::buffer(out->body)};
    asio::async_write(self->stream_, buffers, [self, out, result](beast::error_code ec, size_t) {
      self->slot_.reset();
      if (ec) self->CloseNow();
      result->Set(ec);
    });
  });
  // The write ends by itself (its deadline at the latest) while the server
  // runs; a stopped server never completes it.
  std::unique_lock lk(result->mu);
  if (!result->cv.wait(lk, server_->stopped.get_token(), [&] { return result->ec.has_value(); })) {
    return errors::Error::New("http: Server closed");
  }
  if (*result->ec == beast::error::timeout) return errors::Error::New("http: client took no answer in time");
  if (*result->ec) return errors::Error::New(result->ec->message());
  return {};
}

// Back on the strand once the handler has returned: out is the response
// still to write (null when the handler sent it, or failed).
template <class Stream>
void Session<Stream>::HandlerDone(std::shared_ptr<const Outgoing> out, bool close, bool failed) {
  if (phase_ == Phase::kClosed) {
    slot_.reset();
    return;
  }
  if (failed) return CloseNow();
  closeAfter_ = closeAfter_ || close;
  answer_ = std::move(out);
  phase_ = Phase::kAnswering;
  if (watch_ == Watch::kReading) {
    // The answer goes out once the watch read has ended (OnWatch).
    beast::error_code ec;
    Tcp().socket().cancel(ec);
    return;
  }
  if (watch_ == Watch::kProbing || watch_ == Watch::kWaiting) {
    watch_ = Watch::kEnded;
    probeTimer_.cancel();
  }
  WriteAnswer();
}

template <class Stream>
void Session<Stream>::WriteAnswer() {
  if (!answer_) return AfterAnswer();
  if (blocks_) slot_.emplace(&server_->slots, address_);
  Expire(server_->options.WriteTimeout);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_->head), asio::buffer(answer_->body)};
  asio::async_write(stream_, buffers, [self = this->shared_from_this(), out = answer_](beast::error_code ec, size_t) {
    if (ec) return self->CloseNow();
    self->AfterAnswer();
  });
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

// The answer is out: drop the rest of a small body, then read the next
// request; or close.
template <class Stream>
void Session<Stream>::AfterAnswer() {
  answer_.reset();
  slot_.reset();
  if (closeAfter_) return CloseGracefully();
  if (!parser_) return ReadRequest();
  if (watch_ == Watch::kEnded) return CloseNow();  // the rest of the body cannot come
  phase_ = Phase::kReading;
  Expire(server_->options.RequestTimeout);
  bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->CloseNow();  // answered already: nothing more to say
    self->parser_.reset();
    self->ReadRequest();
  });
}

template <class Stream>
void Session<Stream>::Answer(int status, std::string_view detail) {
  parser_.reset();
  blocks_ = false;
  closeAfter_ = true;
  answer_ = std::make_shared<const Outgoing>(Outgoing{ServerAnswer(status, detail), {}});
  phase_ = Phase::kAnswering;
  WriteAnswer();
}

// Ends the sending side, then reads and drops what the client still sends
// for a moment (kDrainTime), so the answer is not lost to a reset caused by
// unread input. Over TLS the end is TLS's own (close_notify), and the wait
// for the client's close_notify drops what it still sends.
template <class Stream>
void Session<Stream>::CloseGracefully() {
  if (watch_ == Watch::kEnded) return CloseNow();  // nothing comes any more
  phase_ = Phase::kClosing;
  buffer_.clear();
  buffer_.shrink_to_fit();
  Tcp().expires_after(kDrainTime);
  if constexpr (kTLS) {
    if (tlsUp_) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->CloseNow(); });
      return;
    }
  }
  beast::error_code ec;
  Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseNow();
  drainBuf_ = std::make_unique<std::array<char, 4096>>();
  Drain();
}

// Reads below TLS, if any: what is dropped needs no decrypting.
template <class Stream>
void Session<Stream>::Drain() {
  Tcp().async_read_some(asio::buffer(*drainBuf_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > kMaxDrainBytes) return self->CloseNow();
    self->Drain();
  });
}

template <class Stream>
void Session<Stream>::CloseNow() {
  phase_ = Phase::kClosed;
  watch_ = Watch::kOff;
  slot_.reset();
  answer_.reset();
  // The parser stays until the session is gone: a stop or a ceiling closes
  // a connection whose header read is still pending, and that read touches
  // the parser once more when it completes with the cancellation.
  probeTimer_.cancel();
  Tcp().close();
  buffer_.clear();
  buffer_.shrink_to_fit();
  Unregister();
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
  if (core.stopping) return;
  // Each connection's socket runs its handlers on a strand of its own.
  acceptor.async_accept(asio::make_strand(io),
                        asio::bind_executor(acceptStrand, [this](beast::error_code ec, tcp::socket socket) {
                          OnAccept(ec, std::move(socket));
                        }));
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
    acceptRetry.async_wait(asio::bind_executor(acceptStrand, [this](beast::error_code tec) {
      if (!tec) Accept();
    }));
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
    StartSession(std::move(socket), FormatRemoteAddr(remote));
  }
  Accept();
}

// A session for a connected socket whose client is remoteAddr.
void Server::Impl::StartSession(tcp::socket socket, std::string remoteAddr) {
  const std::string address = remoteAddr.substr(0, remoteAddr.rfind(':'));
  if (core.options.TLS) {
    // A context per connection, so a renewed certificate serves the next
    // one; none usable: the connection is closed.
    std::shared_ptr<asio::ssl::context> tls = core.options.TLS();
    if (tls) {
      Admit(std::make_shared<Session<TLSStream>>(std::move(socket), &core, std::move(remoteAddr), address,
                                                 std::move(tls)),
            address);
    }
  } else {
    Admit(std::make_shared<Session<beast::tcp_stream>>(std::move(socket), &core, std::move(remoteAddr), address,
                                                       nullptr),
          address);
  }
}

// Starts a new session under the connection ceilings, or refuses it.
template <class S>
void Server::Impl::Admit(std::shared_ptr<S> session, const std::string& address) {
  std::shared_ptr<Closable> evict;
  const uint64_t id = connections.Add(address, session, &evict);
  if (evict) evict->CloseIfIdle();
  if (id == 0) {
    core.Limit(session->Remote(), "connection limit");
    return;  // the session, never started, closes its socket
  }
  asio::post(session->Executor(), [session, id] { session->Start(id); });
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
  connections.WhenEmpty(nullptr);
  core.stopped.request_stop();
  io.stop();
}

// Stops accepting and closes connections waiting for a request; those
// whose request is being answered close after their answer (requests not
// yet started get 503). The loop stops once no connection is left, or at
// StopTimeout, whichever comes first.
void Server::Impl::Stop() {
  asio::post(acceptStrand, [this] {
    if (core.stopping.exchange(true)) return;
    beast::error_code ec;
    acceptor.close(ec);
    acceptRetry.cancel();
    const auto bound = core.options.StopTimeout;
    if (bound.count() <= 0) return Fail(errors::Error::New("http: Server closed"));
    stopTimer.expires_after(bound);
    stopTimer.async_wait([this](beast::error_code tec) {
      if (!tec) Fail(errors::Error::New("http: Server closed"));
    });
    for (const auto& session : connections.Sessions()) session->StopServing();
    connections.WhenEmpty([this] { asio::post(io, [this] { Fail(errors::Error::New("http: Server closed")); }); });
  });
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

size_t Server::HeldBytes() const { return impl_->budget.held; }

errors::Error Server::Serve() {
  if (errors::Error err = Listen()) return err;
  auto guard = asio::make_work_guard(impl_->io);
  asio::post(impl_->acceptStrand, [this] { impl_->Accept(); });
  std::vector<std::thread> ioThreads;
  for (int i = 1; i < kIOThreads; ++i) ioThreads.emplace_back([this] { impl_->RunIO(); });
  impl_->RunIO();
  for (std::thread& t : ioThreads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::lock_guard lk(impl_->mu);
  return impl_->failure ? impl_->failure : errors::Error::New("http: Server closed");
}

void Server::Shutdown() { impl_->Stop(); }

void Server::Adopt(int fd, std::string remoteAddr) {
  asio::post(impl_->io, [impl = impl_.get(), fd, remoteAddr = std::move(remoteAddr)]() mutable {
    tcp::socket socket(asio::make_strand(impl->io));
    beast::error_code ec;
    if (impl->core.stopping || socket.assign(tcp::v4(), fd, ec)) {
      ::close(fd);
      return;
    }
    impl->StartSession(std::move(socket), std::move(remoteAddr));
  });
}

errors::Error ListenAndServe(const std::string& addr, Handler handler, ServerOptions options) {
  Server server(addr, std::move(handler), std::move(options));
  return server.Serve();
}

}  // namespace quorle::http
