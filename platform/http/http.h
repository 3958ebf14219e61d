// The HTTP/1.x server, its request and response types, and the request router.
//
// Handlers are plain functions of (ResponseWriter&, const Request&), wrapped
// one around the next (`whiteHandler(next)`). The response writer buffers the
// body; the first body write fixes status and headers, and a later status
// change is ignored with a warning on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace boost::asio::ssl {
class context;
}

namespace quorle::http {

// Header fields in the order added; names compare case-insensitively.
class HeaderMap {
 public:
  std::string Get(std::string_view name) const;  // first value, or ""
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as a handler receives it: its request line and header. No
// route reads a request body, so the server hands none over: it discards
// the body (see Server).
struct Request {
  std::string Method;      // "GET"
  std::string RequestURI;  // the request target as sent: "/metrics?x=1", "*"
  std::string Path;        // decoded path of the target: "/metrics"
  std::string RawQuery;    // the part after "?", without it
  std::string Host;        // the Host header (or the host of an absolute target)
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  HeaderMap Header;
  std::string RemoteAddr;  // "127.0.0.1:54321", "[::1]:54321", "[fe80::1%eth0]:54321"
  bool TLS = false;        // the request came over TLS
  // Stop is requested once the client has gone away (closed or reset its
  // connection) while the handler runs: nobody will read the answer, so
  // long work may be skipped. Never requested for requests made by hand.
  std::stop_token ClientGone;
};

// Where a handler writes its response. The server's writer (and the tests'
// ResponseRecorder) buffer the whole body and send it when the handler
// returns, unless the handler sends it earlier with Send.
class ResponseWriter : public io::Writer {
 public:
  // The headers to send; changes after the first Write (or WriteHeader)
  // have no effect.
  virtual HeaderMap& Header() = 0;
  // Sets the status; only the first call counts (a later one, or one after a
  // body write, is ignored with a warning on standard error).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; the first call fixes status (200 if unset) and
  // headers, sniffing Content-Type from the first bytes when none is set.
  io::WriteResult Write(std::string_view p) override = 0;
  // The same as Write with a body part the caller has finished with: a
  // writer that buffers may keep the string itself instead of copying it.
  virtual io::WriteResult WriteOwned(std::string p) { return Write(p); }
  // Sends the response as it stands (status, headers and all of the body
  // written so far) and waits until the connection has taken it, so that
  // the handler learns whether it arrived: returns the socket's error, such
  // as "Connection reset by peer". The response is complete afterwards:
  // later writes fail and later header changes have no effect. Writers that
  // send nothing themselves (recorders) succeed at once.
  virtual errors::Error Send() { return {}; }
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// The plain-text error response: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then text and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// The request router: exact patterns, "/"-ending prefix patterns (longest
// wins), host-qualified patterns, redirects to clean paths.
//
// Before any handler runs, ServeHTTP answers by itself:
//   - target "*": OPTIONS gets 200 with an empty body, any other method 400
//     (with "Connection: close" from HTTP/1.1 on);
//   - a path not in clean form (repeated slashes, "." or ".." segments):
//     301 to the cleaned path, query kept (not for CONNECT);
//   - "/tree" when only "/tree/" is registered: 301 to "/tree/";
//   - no matching pattern: 404 "404 page not found".
// A pattern that does not begin with "/" is host-qualified: it matches the
// request's host (without port) followed by its path, and is preferred to a
// path-only match.
//
// Register every route before serving; ServeHTTP may then be called from
// many threads at once.
class ServeMux {
 public:
  // Errors: "http: invalid pattern" (empty), "http: nil handler",
  // "http: multiple registrations for <pattern>".
  errors::Error Handle(const std::string& pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // The pattern of the route ServeHTTP would hand r to; "" when the router
  // answers r by itself (a redirect, "*", or 404).
  std::string Pattern(const Request& r) const;

 private:
  struct Entry;
  // The route for r, or null; *redirect is set to the clean path when the
  // router answers with a redirect instead.
  const Entry* Route(const Request& r, std::string* redirect) const;
  const Entry* Exact(std::string_view pattern) const;
  const Entry* Match(std::string_view path) const;
  const Entry* Find(std::string_view host, std::string_view path) const;
  bool HasHostPatterns() const;
  bool ShouldRedirectToSlash(std::string_view host, std::string_view path) const;

  std::vector<std::shared_ptr<Entry>> entries_;  // longest pattern first
};

// The HTTP/1.x server. Listen binds; Serve answers until accepting fails
// for good.
//
// Protocol: HTTP/1.0 and HTTP/1.1 over plain TCP, or over TLS when
// ServerOptions::TLS is set (HTTPS only: the same HTTP after the handshake;
// a plain HTTP request on the HTTPS port gets a plain-text 400 "client sent
// an HTTP request to an HTTPS server", any other bytes that are not TLS a
// close; a connection answered with "Connection: close" ends with TLS's
// close_notify within a second), keep-alive, pipelined
// requests (answered in order). Every response is sent whole with
// Content-Length and a Date header (see BufferedResponse in response.h for
// the writer's rules). Requests that are malformed get 400, a header over
// 1 MiB or with more than ServerOptions::MaxHeaderFields fields 431, a
// declared body over 10 MiB 413, an HTTP version other than 1.0/1.1 505, an
// unknown transfer coding 501 and an expectation other than 100-continue
// 417; all of them close the connection and none reaches the handler.
// "OPTIONS *" is answered with 200 by the server.
//
// Bodies: no handler reads one. The handler runs as soon as the header is
// complete; the body is read and dropped, never kept. A body that arrived
// with its header, or a Content-Length body of at most 64 KiB, is discarded
// and the connection goes on; after any other (chunked, larger, or awaiting
// "100 Continue", which is never sent) the answer says "Connection: close"
// and the connection ends after it.
//
// Bounds, each one an option below: a connection has RequestTimeout to
// deliver each request (over TLS the handshake and the first header
// together; its header, and after the answer the rest of a small body),
// counted from its accept or from the end of its previous answer, so an
// idle keep-alive connection closes after it too; a handler's own time
// does not count. An answer the client has not taken within WriteTimeout
// closes the connection. The read buffers of all connections together hold
// at most MaxHeldBytes beyond the first 32 KiB of each buffer block (a
// header that needs more while the budget is spent gets 431); a header of
// 16 KiB never needs more. At most MaxBlockingPerAddress blocking-lane
// answers of one client address are being written (handed over by the
// handler, not yet taken by the client) at once; a blocking request from an
// address at that count waits up to SlotWait (holding no worker) for one of
// them to be taken, then gets 429; handlers that run or wait count nothing. Open connections are at most MaxConnections (and 64 below the
// open-files soft limit found at start), MaxConnectionsPerAddress from one
// address; at a ceiling the connection that has waited longest for a
// request is closed to make room, and with none waiting the new one is
// closed. Each bound that turns a client away is told to OnLimit. After a
// burst of connections has closed, freed memory is given back to the
// system (malloc_trim).
//
// Threads: two I/O threads run an io_context that does all socket work
// asynchronously, each connection's work in order on a strand of its own, so
// an idle or slow connection holds no thread (a few KiB of memory). Each
// complete request is handed to a worker thread from one of two elastic
// pools ("lanes"): requests that ServerOptions::MayBlock says may block run
// in the blocking lane (up to 64 workers, 4 kept idle), all others in the
// quick lane (up to 64, 2 kept idle), so that they never wait behind blocked
// ones. Beyond a lane's ceiling requests wait in order. A handler may
// therefore block for as long as it needs (waiting on a slow backend)
// without delaying other connections; meanwhile the server watches
// its connection and keeps bytes of a next pipelined request that arrive.
// Request::ClientGone is requested when the client resets the connection,
// or when it closes it altogether: an HTTP/1.1 client that ends its sending
// side and whose answer is not ready within HalfCloseWait is sent an
// interim "100 Continue", which a client that merely half-closed takes,
// and a closed socket answers with a reset (seen within HalfCloseProbe); a
// quick answer goes out alone. (An HTTP/1.0 client must not get 1xx
// answers, and over TLS the interim answer would need TLS: there the end of
// stream counts as a half-close.) A client that half-closed gets the
// answers to the requests it sent; then the connection ends. Once the
// handler returns, the I/O threads write the response and read the next
// request; a handler that calls Send waits for its write, at most
// WriteTimeout. Handlers run concurrently and must be thread-safe. A
// handler that throws loses its connection (without a response) and a
// warning goes to standard error; the server goes on.
//
// Listen addresses: "host:port", "[v6addr]:port", ":port" (all interfaces:
// one IPv6 socket that also accepts IPv4, or IPv4 alone where IPv6 is not
// available); "" means ":80". The host may be a name (its first address,
// IPv4 preferred) and the port a service name. Accepted sockets use TCP
// keep-alive probes so that vanished peers are noticed.
//
// RemoteAddr is "host:port": IPv4 in dotted decimal (also for IPv4 clients
// of the dual-stack socket), IPv6 in brackets in RFC 5952 form, with "%zone"
// for link-local addresses.
struct ServerOptions {
  // Whether a request may block for long (say, one waiting on a slow
  // backend); it runs on an I/O thread and must be quick. Requests for which
  // it is false run in a lane of their own. Unset: every request may block.
  std::function<bool(const Request&)> MayBlock;
  // How long a connection may take to deliver a request (see above); zero
  // or less: no limit. 60 s: a browser or scraper sends its few hundred
  // bytes at once, while a connection that trickles holds a descriptor and
  // a buffer; idle keep-alive connections end after it too.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(60);
  // How long the client may take to take a whole answer; zero or less: no
  // limit. 30 s: a page of megabytes crosses any working link in a few
  // seconds, and a client that has not read it by then has passed the
  // timeouts polling clients commonly keep (Prometheus' default scrape
  // timeout is 10 s), so only a client that stopped reading is cut.
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(30);
  // Header fields one request may carry. 100: browsers send some 20,
  // scrapers fewer; every field costs a few allocations, so this keeps a
  // header of tiny fields from costing many times its size.
  size_t MaxHeaderFields = 100;
  // Requests from one client address (port aside) in the blocking lane at
  // once, each counted until its answer is written or its connection ends.
  // 4: room for a few clients behind one address polling at once, while one
  // account that stops reading cannot take the lane (or the memory of many
  // pages) from the others. Beyond it: 429 "too many requests from this
  // address", after SlotWait.
  size_t MaxBlockingPerAddress = 4;
  // How long a blocking request from an address at MaxBlockingPerAddress
  // waits for one of its address's answers to be taken before it gets 429;
  // zero or less: 429 at once. 1 s: handlers that wait on one shared result
  // finish at the same moment and their answers go out together, and a
  // working link takes each in milliseconds, so a request that arrives just
  // then is served a moment later instead of failing; a client that stopped
  // reading holds its answers until WriteTimeout, far beyond this.
  std::chrono::milliseconds SlotWait = std::chrono::seconds(1);
  // Bytes that all connections' read buffers may hold beyond the first
  // 32 KiB of each block, which every ordinary request fits (a header of
  // 16 KiB never needs more). 32 MiB: room for 32
  // full-size (1 MiB) headers at once, so a burst of huge headers costs at
  // most this, whatever the count of connections.
  size_t MaxHeldBytes = 32 << 20;
  // How long after the interim answer to a half-close the server looks for
  // the reset of a closed socket. 250 ms: a reset takes one round trip,
  // well under a millisecond on loopback and a LAN.
  std::chrono::milliseconds HalfCloseProbe = std::chrono::milliseconds(250);
  // How long the answer to a client that ended its sending side may take
  // before the server probes with "100 Continue": a half-closing client
  // whose answer is ready by then (most answers) sees only its answer.
  // 200 ms: quick answers take a few milliseconds; a client that closed
  // altogether is still noticed within HalfCloseWait plus HalfCloseProbe.
  std::chrono::milliseconds HalfCloseWait = std::chrono::milliseconds(200);
  // Serves HTTPS when set: called for every accepted connection (so a
  // renewed certificate or a changed configuration serves new connections
  // at once); the handshake uses the context it returns; a null result
  // closes the connection. It runs on an I/O thread and must be quick.
  std::function<std::shared_ptr<boost::asio::ssl::context>()> TLS;
  // Told (on an I/O thread; must be quick and must not block) each time a
  // bound turns a client away: `what` is the answer's text or the bound's
  // name ("too many requests from this address", "read buffer budget",
  // "connection limit"), `remoteAddr` as in Request::RemoteAddr.
  std::function<void(std::string_view remoteAddr, std::string_view what)> OnLimit;
  // Open connections at most; the server also stays 64 descriptors below
  // the soft limit on open files it finds at start. 2048: some hundred
  // times what the pollers and browsers of one host open, and with the
  // 32 KiB each read buffer may hold outside MaxHeldBytes, 64 MiB at most,
  // a fixed share a process can plan its memory around.
  size_t MaxConnections = 2048;
  // Open connections from one client address at most; 0: a quarter of the
  // ceiling. At either ceiling the connection that has waited longest for a
  // request (from that address, for this one) is closed to make room; with
  // none waiting, the new connection is closed ("connection limit").
  size_t MaxConnectionsPerAddress = 0;
  // How long Shutdown lets the answers in flight take before the server
  // stops regardless; zero or less: it stops at once. 10 s: a handler that
  // waits on a slow backend is mostly done in well under that, and a
  // process that must stop within 20 s keeps the other half for the rest
  // of its stop (closing its own backends, the handlers cut at the bound
  // returning); one with another stop deadline sets it accordingly.
  std::chrono::milliseconds StopTimeout = std::chrono::seconds(10);
};

class Server {
 public:
  Server(std::string addr, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on addr ("host:port", ":port", "[::1]:port"; "" is
  // ":80"). Errors read like "listen tcp :9100: bind: Address already in
  // use" or "listen tcp: address 9100: missing port in address". Calling it
  // again after success does nothing.
  errors::Error Listen();
  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // How many transient accept failures were retried so far.
  uint64_t AcceptRetries() const;
  // Bytes the connections' read buffers hold now (for tests and benchmarks).
  size_t HeldBytes() const;
  // Listens if not yet done, then serves until failure and returns it: the
  // listen error, or "accept tcp <addr>: accept: <reason>" when accepting
  // fails for good. Transient accept errors (out of descriptors, aborted
  // connections) are retried after a pause of 5 ms doubling up to 1 s, with a
  // warning on standard error. Runs one of the I/O threads itself.
  errors::Error Serve();
  // Stops serving, from any thread, and returns at once: no connection is
  // accepted any more, connections waiting for a request close, requests
  // whose handler runs get their answer (with "Connection: close", a Send
  // included) and requests not yet handed to a handler get 503 "server
  // shutting down"; then Serve returns "http: Server closed", once every
  // connection has closed or at ServerOptions::StopTimeout, whichever comes
  // first. A handler still running then finds its Send failing with "http:
  // Server closed"; connections left are dropped when the Server is
  // destroyed, which first waits for running handlers to return.
  void Shutdown();
  // Serves an already connected stream socket (a socketpair's end, so that
  // a fuzzer or test drives whole sessions in memory) as a connection
  // accepted from remoteAddr ("10.0.0.1:1234"), under every bound and
  // ceiling an accepted one has; the server owns fd from now on. Takes
  // effect while Serve runs.
  void Adopt(int fd, std::string remoteAddr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen then Serve: returns only with an error.
errors::Error ListenAndServe(const std::string& addr, Handler handler, ServerOptions options = {});

}  // namespace quorle::http
