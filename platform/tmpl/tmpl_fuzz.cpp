// Feeds arbitrary bytes to the template parser and executes whatever parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace {

class Sink : public quorle::io::Writer {
 public:
  quorle::io::WriteResult Write(std::string_view p) override {
    out += p;
    return {p.size(), {}};
  }
  std::string out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = quorle::tmpl::Template::Parse("fuzz.html", text);
  if (!t.ok()) {
    // Every parse error names the template.
    if (!t.error().message().starts_with("template: fuzz.html:")) std::abort();
    return 0;
  }
  Sink sink;
  quorle::errors::Error err = t->Execute(sink, {{"MetricsPath", "/metrics"}});
  // Text without actions comes out unchanged.
  if (text.find("{{") == std::string_view::npos && (err || sink.out != text)) std::abort();
  // Output never exceeds the input by more than the inserted values.
  if (!err && sink.out.size() > size * 10 + 16) std::abort();
  return 0;
}
