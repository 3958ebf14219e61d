#include "platform/http/testing/recorder.h"

#include <memory>

#include "platform/http/target.h"

namespace quorle::http::testing {

ResponseRecorder::ResponseRecorder()
    : ResponseRecorder(std::make_shared<std::vector<std::string>>()) {}

ResponseRecorder::ResponseRecorder(std::shared_ptr<std::vector<std::string>> warnings)
    : BufferedResponse([warnings](std::string_view line) { warnings->emplace_back(line); }),
      warnings_(std::move(warnings)) {}

Request NewRequest(std::string_view method, std::string_view target) {
  Request r;
  r.Method = std::string(method);
  r.Host = "example.com";
  r.RemoteAddr = "192.0.2.1:1234";
  if (ParseTarget(method, target, r)) r.Path.clear();
  return r;
}

}  // namespace quorle::http::testing
