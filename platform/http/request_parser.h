// The server's request parser: reads a request header straight into a
// Request and discards a body without holding any of it.
//
// It promises bounded memory per request: at most maxFields header fields
// (one more is the error bhttp::error::header_limit, answered 431 like an
// oversized header), no copy of the body (each piece is counted and
// dropped), nothing of chunk extensions or trailers. Use it with the read
// functions of Beast (async_read_header, async_read) or put().
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/http.h"

namespace quorle::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t maxFields) : maxFields_(maxFields) {}

  // Method, target as sent (unparsed: RequestURI), protocol and header
  // fields, filled as the header is parsed; move it out once it is done.
  Request& Get() { return request_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1 (as Beast counts versions).
  int Version() const { return version_; }
  // How many body bytes were read and dropped.
  uint64_t Discarded() const { return discarded_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  const size_t maxFields_;
  size_t fields_ = 0;
  int version_ = 0;
  uint64_t discarded_ = 0;
  Request request_;
};

}  // namespace quorle::http
