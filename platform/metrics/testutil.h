// Test helpers for the metrics library: collectors made of functions, a
// metric constructor that fails the test on error, and an in-memory response
// writer that can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/io/testing/gunzip.h"
#include "platform/metrics/metrics.h"

namespace quorle::metrics::testing {

// A collector whose Describe hands out `descs` and whose Collect calls `collect`.
class FuncCollector : public Collector {
 public:
  FuncCollector(std::vector<DescPtr> descs, std::function<void(const MetricSink&)> collect)
      : descs_(std::move(descs)), collect_(std::move(collect)) {}

  void Describe(const DescSink& sink) override {
    for (const auto& d : descs_) sink(d);
  }
  void Collect(const MetricSink& sink, const Scrape&) override {
    if (collect_) collect_(sink);
  }

 private:
  std::vector<DescPtr> descs_;
  std::function<void(const MetricSink&)> collect_;
};

// A collector that describes `descs` and collects a fixed list of metrics.
inline std::shared_ptr<Collector> StaticCollector(std::vector<DescPtr> descs,
                                                  std::vector<Metric> metrics) {
  return std::make_shared<FuncCollector>(std::move(descs), [metrics](const MetricSink& sink) {
    for (const auto& m : metrics) sink(m);
  });
}

inline Metric MustMetric(DescPtr desc, ValueType type, double value,
                         std::vector<std::string> labelValues) {
  auto m = NewConstMetric(std::move(desc), type, value, std::move(labelValues));
  EXPECT_TRUE(m.ok()) << m.error().message();
  return std::move(m).value();
}

using io::testing::Gunzip;

// Records one response in memory: the first WriteHeader or Write fixes the
// status and a copy of the headers. Writes fail once `failAfter` body bytes
// have been taken (by default never); Send fails with `sendError` (by
// default it succeeds) and is counted.
class FakeResponse : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (fixed_) return;
    status_ = status;
    fix();
  }
  io::WriteResult Write(std::string_view p) override {
    if (!fixed_) fix();
    size_t room = failAfter - std::min(failAfter, body.size());
    if (p.size() > room) {
      body.append(p.substr(0, room));
      return {room, errors::Error::New("connection reset by peer")};
    }
    body.append(p);
    return {p.size(), {}};
  }

  errors::Error Send() override {
    if (!fixed_) fix();
    ++sends;
    return sendError;
  }

  int status() const { return status_; }
  // The headers as sent: fixed by the first write, else the current ones.
  const http::HeaderMap& sentHeader() const { return fixed_ ? sent_ : header_; }

  std::string body;
  size_t failAfter = std::numeric_limits<size_t>::max();
  errors::Error sendError;
  int sends = 0;

 private:
  void fix() {
    fixed_ = true;
    sent_ = header_;
  }
  http::HeaderMap header_;
  http::HeaderMap sent_;
  int status_ = 200;
  bool fixed_ = false;
};

}  // namespace quorle::metrics::testing
