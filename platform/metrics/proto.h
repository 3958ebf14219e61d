// Gathered families as protocol-buffer messages of the exposition data model.
#pragma once

#include "platform/metrics/metrics.h"
#include "platform/metrics/metrics.pb.h"

namespace quorle::metrics {

// The generated messages live in ::io::prometheus::client, which would
// otherwise be looked up as quorle::io.
namespace dto = ::io::prometheus::client;

// The family as a MetricFamily message: name, help, type, and per metric the
// label pairs in name order and the value in the field of its type.
dto::MetricFamily ToProto(const MetricFamily& family);

}  // namespace quorle::metrics
