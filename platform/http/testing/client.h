// A tiny blocking HTTP/1.1 client for loopback tests of a real server: it
// sends raw request bytes and parses the responses that come back.
//
//   auto conn = Conn::Dial("127.0.0.1", port);
//   conn->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto resp = conn->ReadResponse();  // resp->Status, resp->Header, resp->Body
//
// One Conn is one TCP connection, plain or (after StartTLS) TLS; use it
// from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace quorle::http::testing {

struct ClientResponse {
  std::string Proto;   // "HTTP/1.1"
  int Status = 0;      // 200
  std::string Reason;  // "OK"
  HeaderMap Header;
  std::string Body;
};

// A bare socket connected to 127.0.0.1:port, for what Conn does not do:
// resetting a connection mid-response. Its receive window is small, so a
// large response stays mostly unsent until read. -1 when it cannot connect.
int DialSmallWindow(uint16_t port);
// Closes fd with a reset instead of an orderly end of stream.
void CloseWithReset(int fd);
// A client that gives up mid-response: asks for `target` on a small-window
// connection, reads the response head, then resets with the body unread.
// Returns the head's Content-Length.
errors::Result<size_t> GetAndResetAfterHead(uint16_t port, std::string_view target);

class Conn {
  struct Private {};  // only Dial makes a Conn

 public:
  // Connects to host:port. host is an IP literal ("127.0.0.1", "::1");
  // localHost, if not empty, is the source address to bind first
  // ("127.0.0.2").
  static errors::Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                                    const std::string& localHost = "");
  Conn(Private, int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Makes this a TLS connection: handshakes (trusting any certificate), then
  // Send and the reads go through TLS. Fails with OpenSSL's reason.
  errors::Error StartTLS();
  // Writes all of raw.
  errors::Error Send(std::string_view raw);
  // Reads one response. The body is framed by Content-Length, by chunked
  // coding, or else runs to the end of the stream. headRequest: the response
  // answers a HEAD request and has no body whatever its headers say.
  errors::Result<ClientResponse> ReadResponse(bool headRequest = false);
  // Reads until the server closes; returns what arrived.
  errors::Result<std::string> ReadAll();
  // Waits until the server closes the connection (end of stream or reset),
  // keeping what still arrives for ReadAll; false if it stays open for 10
  // seconds.
  bool WaitClosed();
  // Bounds each later read: one that waits longer fails instead of hanging
  // the test on a server that never answers.
  void SetReadTimeout(std::chrono::milliseconds limit);
  // Shuts down the sending side (over TLS after a close_notify).
  void CloseWrite();
  // The local address as "host:port" ("127.0.0.2:40112", "[::1]:40112").
  std::string LocalAddr() const;

 private:
  errors::Result<std::string> ReadLine();
  errors::Error Fill();  // reads more into buffered_

  struct TLS;

  int fd_;
  std::unique_ptr<TLS> tls_;
  std::string buffered_;
  bool eof_ = false;
  bool timedOut_ = false;  // the last read hit the receive time limit
};

// One request on a fresh connection: dial, send raw, read one response.
errors::Result<ClientResponse> RoundTrip(const std::string& host, uint16_t port, std::string_view raw);

}  // namespace quorle::http::testing
