/*
 * Beast's parser calls these hooks while it reads a request: the request line and fields are
 * copied into request_, body bytes are only counted.
 */
#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>

namespace quorle::http {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.Method.assign(method.data(), method.size());
  request_.RequestURI.assign(target.data(), target.size());
  // Beast gives the version as one number: 11 splits into major 1 and minor 1.
  request_.ProtoMajor = version / 10;
  request_.ProtoMinor = version % 10;
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_method; }

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  // Counted before storing: with a maxFields_ of 100, the 101st field stops the parse and is not
  // added.
  if (++fields_ > maxFields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  request_.Header.Add({name.data(), name.size()}, {value.data(), value.size()});
}

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  discarded_ += body.size();
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code&) {
  discarded_ += body.size();
  return body.size();
}

}  // namespace quorle::http
