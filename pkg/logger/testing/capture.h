// Test helper: a byte sink that keeps every log line, for tests that point
// the process logger at memory and check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/io.h"

namespace quorle::logger::testing {

// Keeps every line written to it; safe from several threads.
class LineCapture : public io::Writer {
 public:
  io::WriteResult Write(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(p);
    return {p.size(), {}};
  }
  // Every line as written.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Every line without its 23-character timestamp ("SHORT:" marks a line
  // too short to have one).
  std::vector<std::string> Untimed() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) out.push_back(line.size() >= 23 ? line.substr(23) : "SHORT:" + line);
    return out;
  }
  // The lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quorle::logger::testing
