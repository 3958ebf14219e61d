// Feeds arbitrary bytes through the request path that does not need a
// socket: the server's HTTP/1 request parser with its limits, target
// parsing, path cleaning, routing and content sniffing. Checks that nothing
// crashes and that cleaning is idempotent.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/request_parser.h"
#include "platform/http/response.h"
#include "platform/http/target.h"
#include "platform/http/testing/recorder.h"

namespace {

using namespace quorle::http;

const ServeMux& Router() {
  static const ServeMux mux = [] {
    ServeMux m;
    auto write = [](ResponseWriter& w, const Request& r) { w.Write(r.Path); };
    (void)m.Handle("/metrics", write);
    (void)m.Handle("/", write);
    (void)m.Handle("/m/", write);
    (void)m.Handle("example.com/h", write);
    return m;
  }();
  return mux;
}

void Route(std::string_view method, std::string_view target, std::string_view host) {
  Request r;
  r.Method = std::string(method);
  r.Host = std::string(host);
  if (ParseTarget(method, target, r)) return;
  std::string clean = CleanPath(r.Path);
  if (CleanPath(clean) != clean) std::abort();
  testing::ResponseRecorder w;
  Router().ServeHTTP(w, r);
  if (w.Code() == 301 && w.ResultHeader().Get("Location").find_first_of("\r\n") != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DetectContentType(input);

  RequestParser parser(100);
  parser.header_limit(1 << 20);
  parser.body_limit(10 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (parser.is_header_done()) {
    const Request& r = parser.Get();
    Route(r.Method, r.RequestURI, r.Header.Get("Host"));
  } else {
    // Not a request: use the bytes as a target directly.
    size_t sp = input.find(' ');
    if (sp != std::string_view::npos) Route(input.substr(0, sp), input.substr(sp + 1), "example.com");
  }
  return 0;
}
