// The Prometheus kit against the real thing: three hypervisors, each a
// private libvirt daemon with its own topology and an exporter built from
// this tree; one Prometheus that discovers the exporters through file_sd
// and loads the kit's rules (a copy with the windows and "for:" shortened
// to seconds); one Alertmanager that receives the alerts and runs the kit's
// example configuration unchanged, inhibit rule included. Everything
// listens on loopback, on ports chosen free at run time, and is stopped by
// pid.
//
// The test prints a timeline of what it did and what Prometheus and
// Alertmanager showed, whatever the outcome.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test/e2e/e2e.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace quorle::fleet {
namespace {

using namespace std::chrono_literals;
using errors::Errorf;
using errors::Sprintf;
using testsupport::TestDaemon;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The whole test, start to last check, stays within this.
constexpr auto kBudget = 120s;
// Shortened for the test: Prometheus scrapes and evaluates every 500 ms,
// rate windows are 5 s (ten samples) and every alert's "for:" is 2 s (four
// evaluations). A scrape of these small topologies takes milliseconds, so
// the 500 ms scrape timeout leaves two orders of magnitude to a busy
// machine; a spurious "down" needs four failed scrapes in a row.
constexpr const char* kInterval = "500ms";
constexpr const char* kWindow = "5s";
constexpr const char* kFor = "2s";
// How often a wait asks Prometheus and Alertmanager again.
constexpr auto kPoll = 100ms;

std::string kitDir() {
  const char* src = std::getenv("QUORLE_SOURCE_DIR");
  return std::string(src != nullptr && *src != '\0' ? src : QUORLE_SOURCE_DIR_DEFAULT) + "/deploy/prometheus";
}

void writeFile(const std::string& path, const std::string& content) {
  // Written aside and renamed, so Prometheus never reads half a file.
  std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  std::rename(tmp.c_str(), path.c_str());
}

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", c);
    }
  }
  return out;
}

// What happened, when (seconds since the test began).
class Timeline {
 public:
  void Note(const std::string& what) {
    lines_.push_back(Sprintf("%7.2f s  %s", Seconds(), what.c_str()));
  }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  Clock::time_point Start() const { return start_; }
  std::string Text() const {
    std::string out = "fleet timeline:\n";
    for (const auto& l : lines_) out += "  " + l + "\n";
    return out;
  }

 private:
  Clock::time_point start_ = Clock::now();
  std::vector<std::string> lines_;
};

// One hypervisor: its daemon, the topology its exporter opens, the exporter.
struct Host {
  std::string name;
  std::unique_ptr<TestDaemon> daemon;
  std::string driver;
  size_t interfaces = 0;  // of running domains: the series the exporter reports per family
  int port = 0;
  std::unique_ptr<e2e::RunDir> dir;
  std::unique_ptr<e2e::Process> exporter;

  std::string Instance() const { return "127.0.0.1:" + std::to_string(port); }
};

// A member or item of a JSON answer by JSON pointer ("/data/result",
// "/value/1"); null when there is none, so a reply of an unexpected shape
// fails a comparison instead of the test process.
Json at(const Json& j, const std::string& pointer) {
  const Json::json_pointer p(pointer);
  return j.contains(p) ? j.at(p) : Json();
}
// The text of a string value; "" for any other value.
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }
// The string at `pointer`; "" when there is none or it is no string.
std::string str(const Json& j, const std::string& pointer) { return text(at(j, pointer)); }

// One sample of a query answer.
struct Sample {
  std::map<std::string, std::string> labels;
  double time = 0;
  double value = 0;
};

// What Alertmanager shows of one alert: "active", or "suppressed" with the
// fingerprints of the alerts that inhibit it.
struct AmAlert {
  std::string state;
  std::set<std::string> inhibitedBy;
  Json alert;  // the whole answer, for labels, annotations and startsAt
  bool operator==(const AmAlert& o) const { return state == o.state && inhibitedBy == o.inhibitedBy; }
};

class FleetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Printed even when an assertion ended the test early.
    std::cout << timeline_.Text() << std::flush;
    if (prometheus_) prometheus_->Stop();
    if (alertmanager_) alertmanager_->Stop();
    for (auto& h : hosts_) {
      if (h.exporter) h.exporter->Stop();
    }
    // The daemons stop (by pid) when their objects go.
  }

  std::chrono::milliseconds remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeline_.Start() + kBudget - Clock::now());
    return std::max(left, 0ms);
  }

  errors::Error startExporter(Host& h) {
    if (!h.dir) h.dir = std::make_unique<e2e::RunDir>();
    auto proc = e2e::Process::Start(e2e::ExporterPath(),
                                    {"-web.listen-address=" + h.Instance(),
                                     "-libvirt.uri=" + h.daemon->SocketPath(), "-libvirt.driver=" + h.driver},
                                    h.dir->Bin());
    if (!proc) return proc.error();
    h.exporter = std::move(proc).value();
    return e2e::WaitServing(h.port, *h.exporter, 20s);
  }

  errors::Result<Json> api(int port, const std::string& target) {
    auto resp = e2e::Get(port, target);
    if (!resp) return resp.error();
    if (resp->status != 200) return Errorf("GET %s: status %d: %s", target.c_str(), resp->status, resp->body.c_str());
    Json j = Json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Errorf("GET %s: not JSON: %s", target.c_str(), resp->body.substr(0, 200).c_str());
    return j;
  }

  // An instant query, at `at` (seconds since the epoch) or now.
  errors::Result<std::vector<Sample>> query(const std::string& expr, std::optional<double> time = {}) {
    std::string target = "/api/v1/query?query=" + urlEncode(expr);
    if (time) target += "&time=" + Sprintf("%.3f", *time);
    auto j = api(promPort_, target);
    if (!j) return j.error();
    if (str(*j, "/status") != "success") return Errorf("query %s failed: %s", expr.c_str(), j->dump().c_str());
    std::vector<Sample> out;
    for (const auto& r : at(*j, "/data/result")) {
      Sample s;
      const Json metric = at(r, "/metric");  // items() refers into it: keep it alive through the loop
      for (const auto& [name, value] : metric.items()) s.labels[name] = text(value);
      Json t = at(r, "/value/0");
      s.time = t.is_number() ? t.get<double>() : 0;
      s.value = std::strtod(str(r, "/value/1").c_str(), nullptr);
      out.push_back(std::move(s));
    }
    return out;
  }

  // instance -> value of a query whose answer has one series per instance.
  errors::Result<std::map<std::string, double>> byInstance(const std::string& expr, std::optional<double> time = {}) {
    auto r = query(expr, time);
    if (!r) return r.error();
    std::map<std::string, double> out;
    for (const auto& s : r.value()) {
      auto inst = s.labels.find("instance");
      if (inst == s.labels.end() || !out.emplace(inst->second, s.value).second) {
        return Errorf("%s: not one series per instance", expr.c_str());
      }
    }
    return out;
  }

  std::string hostOf(const std::string& instance) const {
    for (const auto& h : hosts_) {
      if (h.Instance() == instance) return h.name;
    }
    return instance;
  }

  // "Alertname hv-x", or only the name for an alert of no instance.
  std::string alertKey(const Json& labels) const {
    std::string host = hostOf(str(labels, "/instance"));
    return str(labels, "/alertname") + (host.empty() ? "" : " " + host);
  }

  // "Alertname hv-x" -> state, for every alert Alertmanager holds (active
  // and inhibited ones alike); nullopt when it could not be asked.
  std::optional<std::map<std::string, AmAlert>> amAlerts() {
    std::map<std::string, AmAlert> out;
    auto j = api(amPort_, "/api/v2/alerts");
    if (!j || !j->is_array()) return std::nullopt;
    for (const auto& a : *j) {
      AmAlert seen{.state = str(a, "/status/state"), .inhibitedBy = {}, .alert = a};
      for (const auto& by : at(a, "/status/inhibitedBy")) seen.inhibitedBy.insert(text(by));
      out[alertKey(at(a, "/labels"))] = std::move(seen);
    }
    return out;
  }

  // "Alertname hv-x" -> "pending"/"firing", as Prometheus' rule manager has
  // them; nullopt when it could not be asked.
  std::optional<std::map<std::string, std::string>> promAlerts() {
    std::map<std::string, std::string> out;
    auto j = api(promPort_, "/api/v1/alerts");
    if (!j) return std::nullopt;
    for (const auto& a : at(*j, "/data/alerts")) out[alertKey(at(a, "/labels"))] = str(a, "/state");
    return out;
  }

  // The key of the alert whose fingerprint this is; the fingerprint when
  // Alertmanager holds no such alert.
  std::string keyOfFingerprint(const std::string& fingerprint) const {
    for (const auto& [k, a] : amSeen_) {
      if (str(a.alert, "/fingerprint") == fingerprint) return k;
    }
    return fingerprint;
  }

  // Notes every change of either alert view in the timeline, and keeps
  // the order in which Alertmanager's alerts became active ("+key"), were
  // inhibited ("~key") and went ("-key").
  void watchAlerts() {
    if (!promPort_ || !amPort_) return;
    if (auto prom = promAlerts()) {
      for (const auto& [k, state] : *prom) {
        auto was = promSeen_.find(k);
        if (was == promSeen_.end() || was->second != state) timeline_.Note("Prometheus: " + k + " " + state);
      }
      for (const auto& [k, state] : promSeen_) {
        if (!prom->count(k)) timeline_.Note("Prometheus: " + k + " inactive (resolved)");
      }
      promSeen_ = std::move(*prom);
    }
    auto am = amAlerts();
    if (!am) return;
    std::swap(amSeen_, *am);  // amSeen_ now, *am before
    for (const auto& [k, now] : amSeen_) {
      auto was = am->find(k);
      if (was != am->end() && was->second == now) continue;
      if (now.state == "suppressed") {
        std::string by;
        for (const auto& f : now.inhibitedBy) by += " " + keyOfFingerprint(f);
        timeline_.Note("Alertmanager: " + k + " inhibited by" + by);
        amEvents_.push_back("~" + k);
      } else {
        timeline_.Note("Alertmanager: " + k + " " + now.state + " (startsAt " + str(now.alert, "/startsAt") + ")");
        // "unprocessed": received, not yet routed; it turns active or
        // suppressed next.
        if (now.state == "active") amEvents_.push_back("+" + k);
      }
    }
    for (const auto& [k, was] : *am) {
      if (!amSeen_.count(k)) {
        timeline_.Note("Alertmanager: " + k + " resolved (gone from /api/v2/alerts)");
        amEvents_.push_back("-" + k);
      }
    }
  }

  // The keys of the alerts Alertmanager holds in `state`.
  std::set<std::string> amIn(const std::string& state) const {
    std::set<std::string> out;
    for (const auto& [k, a] : amSeen_) {
      if (a.state == state) out.insert(k);
    }
    return out;
  }

  // Polls `done` (watching the alerts meanwhile) until it holds, for at most
  // `limit` and never past the test's budget. `why` says what was last seen.
  bool waitFor(const std::string& what, std::chrono::milliseconds limit,
               const std::function<bool(std::string&)>& done) {
    auto deadline = Clock::now() + std::min(limit, remaining());
    std::string why;
    for (;;) {
      watchAlerts();
      if (done(why)) {
        timeline_.Note(what);
        return true;
      }
      if (Clock::now() >= deadline) {
        timeline_.Note("gave up waiting: " + what + " (last seen: " + why + ")");
        ADD_FAILURE() << "gave up waiting: " << what << "\nlast seen: " << why;
        return false;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

  // Waits until Alertmanager holds exactly `active` as active alerts and
  // `inhibited` as inhibited ones.
  bool waitForAlertmanager(const std::string& what, const std::set<std::string>& active,
                           const std::set<std::string>& inhibited = {}) {
    return waitFor(what, 20s, [&](std::string& why) {
      why = "active: " + join(amIn("active")) + "; inhibited: " + join(amIn("suppressed"));
      return amIn("active") == active && amIn("suppressed") == inhibited;
    });
  }

  static std::string join(const std::set<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out.empty() ? "none" : out;
  }

  std::string describe(const std::map<std::string, double>& m) {
    std::string out;
    for (const auto& [inst, v] : m) out += hostOf(inst) + "=" + Sprintf("%g", v) + " ";
    return out;
  }

  Timeline timeline_;
  std::vector<Host> hosts_;
  std::unique_ptr<e2e::RunDir> promDir_;
  std::unique_ptr<e2e::Process> prometheus_, alertmanager_;
  int promPort_ = 0, amPort_ = 0;
  std::map<std::string, std::string> promSeen_;
  std::map<std::string, AmAlert> amSeen_;
  std::vector<std::string> amEvents_;
};

// The kit's rule file with the test's window and "for:"; fails the test if
// the file no longer has what is to be shortened.
std::string shortened(const std::string& file, bool hasWindows, bool hasFor) {
  std::string text = e2e::ReadFile(kitDir() + "/" + file);
  EXPECT_FALSE(text.empty()) << file;
  std::string windows = std::regex_replace(text, std::regex(R"(\[5m\])"), std::string("[") + kWindow + "]");
  EXPECT_EQ(windows != text, hasWindows) << file << ": the 5m windows moved";
  std::string out =
      std::regex_replace(windows, std::regex(R"(^(\s*)for: [0-9]+[smh][ \t]*$)", std::regex::multiline),
                         std::string("$1for: ") + kFor);
  EXPECT_EQ(out != windows, hasFor) << file << ": the for: clauses moved";
  return out;
}

const std::vector<std::string> kFamilies = {
    "receive_bits", "receive_packets", "receive_errs", "receive_drop",
    "transmit_bits", "transmit_packets", "transmit_errs", "transmit_drop",
};

// The raw counter and the factor behind the recorded rate of `family`.
std::string rawRate(const std::string& family) {
  std::string raw = family;
  bool bits = raw.size() > 5 && raw.compare(raw.size() - 5, 5, "_bits") == 0;
  if (bits) raw = raw.substr(0, raw.size() - 5) + "_bytes";
  return Sprintf("sum by (instance) (rate(quorle_bridge_traffic_%s_total[%s]))%s", raw.c_str(), kWindow,
                 bits ? " * 8" : "");
}

TEST_F(FleetTest, RulesAndAlertsAcrossThreeHosts) {
  // Three hypervisors with different topologies; their ports are chosen
  // first, so Prometheus can start (and spend its first seconds on
  // discovery) while the daemons and exporters come up.
  struct Topology {
    const char* name;
    std::string xml;   // "" for the file under test/support/topologies, or the built-in one
    std::string file;  // that file
    size_t interfaces;
  };
  const std::vector<Topology> topologies = {
      {"hv-a", "", testsupport::TopologyFile("three_running_one_off.xml"), 6},
      {"hv-b", "", "", 1},  // the driver's built-in domain
      {"hv-c", testsupport::TopologyXML({.running = 4, .interfaces = 3, .shutOff = 1}), "", 12},
  };
  for (const auto& t : topologies) {
    Host h;
    h.name = t.name;
    h.interfaces = t.interfaces;
    h.port = e2e::FreePort();
    hosts_.push_back(std::move(h));
  }

  // Alertmanager with the kit's example configuration as it is, loopback
  // only (no cluster listener).
  promDir_ = std::make_unique<e2e::RunDir>();
  const std::string dir = promDir_->Path();
  amPort_ = e2e::FreePort();
  auto am = e2e::Process::Start("/usr/bin/prometheus-alertmanager",
                                {"--config.file=" + kitDir() + "/alertmanager.example.yml",
                                 "--storage.path=" + dir + "/alertmanager",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(amPort_),
                                 "--cluster.listen-address="},
                                dir);
  ASSERT_TRUE(am) << am.error().message();
  alertmanager_ = std::move(am).value();

  // Prometheus: the kit's rules, shortened; the exporters through file_sd.
  promPort_ = e2e::FreePort();
  std::string recording = shortened("recording-rules.yml", true, false);
  std::string alerting = shortened("alerting-rules.yml", true, true);
  const size_t kitRules = e2e::Count(recording, "- record:") + e2e::Count(alerting, "- alert:");
  writeFile(dir + "/recording-rules.yml", recording);
  writeFile(dir + "/alerting-rules.yml", alerting);
  std::filesystem::create_directories(dir + "/file_sd");
  std::string targets = "- targets:\n";
  for (const auto& h : hosts_) targets += "    - " + h.Instance() + "\n";
  targets += "  labels:\n    fleet: test\n";
  writeFile(dir + "/file_sd/quorle.yml", targets);
  writeFile(dir + "/prometheus.yml",
            Sprintf("global: {scrape_interval: %s, scrape_timeout: %s, evaluation_interval: %s}\n", kInterval,
                    kInterval, kInterval) +
                "rule_files: [recording-rules.yml, alerting-rules.yml]\n"
                "alerting:\n  alertmanagers: [{static_configs: [{targets: ['127.0.0.1:" +
                std::to_string(amPort_) +
                "']}]}]\n"
                "scrape_configs:\n"
                "  - job_name: quorle\n"
                "    file_sd_configs: [{files: ['" +
                dir + "/file_sd/*.yml'], refresh_interval: 1s}]\n");
  auto prom = e2e::Process::Start("/usr/bin/prometheus",
                                  {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/tsdb",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(promPort_),
                                   "--rules.alert.resend-delay=500ms"},
                                  dir);
  ASSERT_TRUE(prom) << prom.error().message();
  prometheus_ = std::move(prom).value();
  timeline_.Note("Prometheus pid " + std::to_string(prometheus_->Pid()) + " on 127.0.0.1:" + std::to_string(promPort_) +
                 ", Alertmanager pid " + std::to_string(alertmanager_->Pid()) + " on 127.0.0.1:" +
                 std::to_string(amPort_));

  for (size_t i = 0; i < hosts_.size(); ++i) {
    Host& h = hosts_[i];
    const Topology& t = topologies[i];
    auto d = TestDaemon::Start();
    ASSERT_TRUE(d) << d.error().message();
    h.daemon = std::move(d).value();
    h.driver = "test:///default";
    if (!t.file.empty()) h.driver = TestDaemon::DriverURI(t.file);
    if (!t.xml.empty()) {
      auto served = h.daemon->Serve(t.xml);
      ASSERT_TRUE(served) << served.error().message();
      h.driver = served.value().driver;
    }
    ASSERT_FALSE(startExporter(h)) << h.name;
    timeline_.Note(h.name + ": libvirtd pid " + std::to_string(h.daemon->Pid()) + ", exporter pid " +
                   std::to_string(h.exporter->Pid()) + " on " + h.Instance() + " (" + h.driver + ")");
  }

  // Every target discovered and up, and every rule of the kit loaded.
  // Prometheus hands discovered targets to its scrapers after about 5 s.
  if (!waitFor("every target up", 30s, [&](std::string& why) {
    auto up = byInstance("up{job=\"quorle\"}");
    if (!prometheus_->Running()) {
      why = "Prometheus ended: " + prometheus_->Stderr().substr(0, 2000);
      return false;
    }
    if (!up) {
      why = up.error().message();
      return false;
    }
    why = describe(up.value());
    if (up->size() != hosts_.size()) return false;
    for (const auto& [inst, v] : up.value()) {
      if (v != 1) return false;
    }
    return true;
  })) return;
  auto rules = api(promPort_, "/api/v1/rules");
  ASSERT_TRUE(rules) << rules.error().message();
  size_t loaded = 0;
  for (const auto& g : at(*rules, "/data/groups")) loaded += at(g, "/rules").size();
  EXPECT_EQ(loaded, kitRules);
  EXPECT_EQ(kitRules, 31u) << "24 recording rules and 7 alerts";

  // Each host's interfaces are there, as its topology has them, and so is
  // the group's last rule: Prometheus stores a group's rules one by one, so
  // a query can fall between the first rule of an evaluation and the last.
  if (!waitFor("interface rates and host totals of every host recorded", 30s, [&](std::string& why) {
    auto n = byInstance("count by (instance) (interface:quorle_bridge_traffic_receive_bits:rate5m > 0)");
    auto last = byInstance("host:quorle_bridge_traffic_transmit_drop:rate5m");
    if (!n || !last) {
      why = (!n ? n.error() : last.error()).message();
      return false;
    }
    why = describe(n.value()) + "; host totals: " + describe(last.value());
    for (const auto& h : hosts_) {
      auto it = n->find(h.Instance());
      if (it == n->end() || it->second != static_cast<double>(h.interfaces)) return false;
      if (!last->contains(h.Instance())) return false;
    }
    return true;
  })) return;

  // Each host total is the sum of that host's raw series, evaluated at the
  // instant the rule was. A scrape that began before that instant but was
  // stored after it can make one evaluation differ: then the next
  // evaluation is awaited and compared, up to five.
  {
    std::set<double> tried;
    std::string mismatch;
    const bool matched = waitFor("host totals of all 8 families equal the sums of the raw series, 3 hosts", 15s,
                                 [&](std::string& why) {
      auto stamp = query("timestamp(host:quorle_bridge_traffic_receive_bits:rate5m)");
      if (!stamp || stamp->size() != hosts_.size()) {
        why = stamp ? "not one total per host" : stamp.error().message();
        return false;
      }
      const double t = stamp.value()[0].value;
      for (const auto& s : stamp.value()) EXPECT_EQ(s.value, t) << "one group, one evaluation time";
      if (!tried.insert(t).second || tried.size() > 5) {
        why = mismatch;
        return false;
      }
      for (const auto& family : kFamilies) {
        auto recorded = byInstance("host:quorle_bridge_traffic_" + family + ":rate5m", t);
        auto raw = byInstance(rawRate(family), t);
        if (!recorded || !raw) {
          mismatch = (!recorded ? recorded.error() : raw.error()).message();
          return false;
        }
        EXPECT_EQ(recorded->size(), hosts_.size()) << family;
        EXPECT_EQ(raw->size(), hosts_.size()) << family;
        for (const auto& [inst, v] : recorded.value()) {
          const double want = raw->contains(inst) ? raw->at(inst) : NAN;
          const bool nonzero = want > 0 || family.find("_bits") == std::string::npos;  // traffic always flows
          if (!(std::fabs(v - want) <= 1e-9 * std::fabs(want)) || !nonzero) {
            mismatch = Sprintf("%s %s at %.3f: recorded %.17g, raw sum %.17g", hostOf(inst).c_str(), family.c_str(),
                               t, v, want);
            timeline_.Note("host totals differ from the raw sums: " + mismatch);
            return false;
          }
        }
      }
      return true;
    });
    if (!matched) return;
    timeline_.Note(Sprintf("  (evaluations compared: %zu)", tried.size()));
  }

  // A healthy fleet: no alert anywhere. Before the first scrapes the job
  // has no "up" at all, so QuorleExporterAbsent may have fired in the
  // seconds before the targets were discovered (the kit's 5 minutes of
  // "for:" cover that in earnest); it has resolved by now, or does so with
  // the next evaluation. What Alertmanager saw counts from here.
  if (!waitFor("no alert in Prometheus or Alertmanager", 10s, [&](std::string& why) {
    why = "Alertmanager: " + std::to_string(amSeen_.size()) + ", Prometheus: " + std::to_string(promSeen_.size());
    return amSeen_.empty() && promSeen_.empty();
  })) return;
  amEvents_.clear();

  // The daemon of hv-b restarts: its exporter's gathers fail from then on.
  Host& a = hosts_[0];
  Host& b = hosts_[1];
  Host& c = hosts_[2];
  ASSERT_FALSE(b.daemon->Restart());
  timeline_.Note("hv-b: libvirtd restarted (pid " + std::to_string(b.daemon->Pid()) + ")");
  if (!waitFor("quorle_libvirt_up: hv-b 0, the others 1", 20s, [&](std::string& why) {
    auto up = byInstance("quorle_libvirt_up");
    if (!up) {
      why = up.error().message();
      return false;
    }
    why = describe(up.value());
    if (up->size() != hosts_.size()) return false;
    for (const auto& h : hosts_) {
      if (up->at(h.Instance()) != (&h == &b ? 0 : 1)) return false;
    }
    return true;
  })) return;
  if (!waitForAlertmanager("Alertmanager holds QuorleLibvirtDown for hv-b", {"QuorleLibvirtDown hv-b"})) return;
  const Json& alert = amSeen_["QuorleLibvirtDown hv-b"].alert;
  EXPECT_EQ(str(alert, "/labels/severity"), "warning");
  EXPECT_EQ(str(alert, "/labels/HOST"), e2e::HostName());
  EXPECT_EQ(str(alert, "/annotations/first_steps"),
            "Restart quorle-exporter on " + e2e::HostName() + " (systemctl restart quorle-exporter).");
  EXPECT_EQ(str(alert, "/annotations/runbook_url"),
            "file:///usr/share/quorle-exporter/prometheus/runbook.md#alert-name-quorlelibvirtdown");
  timeline_.Note("  summary: " + str(alert, "/annotations/summary"));
  timeline_.Note("  runbook_url: " + str(alert, "/annotations/runbook_url"));

  // Restarting hv-b's exporter mends it.
  b.exporter->Stop();
  b.exporter.reset();
  ASSERT_FALSE(startExporter(b));
  timeline_.Note("hv-b: exporter restarted (pid " + std::to_string(b.exporter->Pid()) + ")");
  if (!waitForAlertmanager("QuorleLibvirtDown for hv-b resolved in Alertmanager", {})) return;

  // hv-c's exporter stops: one host down, its alert pages.
  c.exporter->Stop();
  timeline_.Note("hv-c: exporter stopped");
  if (!waitForAlertmanager("Alertmanager holds QuorleExporterDown for hv-c", {"QuorleExporterDown hv-c"})) return;
  EXPECT_EQ(str(amSeen_["QuorleExporterDown hv-c"].alert, "/labels/fleet"), "test") << "target labels reach the alert";

  // The others stop too: the whole job is down. The example configuration's
  // inhibit rule lets QuorleExporterAbsent page alone and holds back every
  // QuorleExporterDown of the job, the one already active included.
  a.exporter->Stop();
  b.exporter->Stop();
  timeline_.Note("hv-a, hv-b: exporters stopped");
  if (!waitForAlertmanager("Alertmanager: QuorleExporterAbsent active, every QuorleExporterDown inhibited by it",
                           {"QuorleExporterAbsent"},
                           {"QuorleExporterDown hv-a", "QuorleExporterDown hv-b", "QuorleExporterDown hv-c"})) return;
  const std::string absent = str(amSeen_["QuorleExporterAbsent"].alert, "/fingerprint");
  for (const char* host : {"hv-a", "hv-b", "hv-c"}) {
    EXPECT_EQ(amSeen_[std::string("QuorleExporterDown ") + host].inhibitedBy, std::set<std::string>{absent}) << host;
  }
  EXPECT_EQ(str(amSeen_["QuorleExporterAbsent"].alert, "/labels/severity"), "critical");

  // hv-a comes back: the job is no longer absent, and the Down alerts of
  // the hosts still down page again.
  ASSERT_FALSE(startExporter(a));
  timeline_.Note("hv-a: exporter started (pid " + std::to_string(a.exporter->Pid()) + ")");
  if (!waitForAlertmanager("QuorleExporterAbsent resolved; the Down alerts of hv-b and hv-c active again",
                           {"QuorleExporterDown hv-b", "QuorleExporterDown hv-c"})) return;

  // Alertmanager saw these, in this order; the three Down alerts and
  // Absent of the whole-job outage arrive in the order Prometheus happens
  // to send them, so that stretch is compared as a set.
  const std::vector<std::string> before = {"+QuorleLibvirtDown hv-b", "-QuorleLibvirtDown hv-b",
                                           "+QuorleExporterDown hv-c"};
  ASSERT_GE(amEvents_.size(), before.size());
  EXPECT_EQ(std::vector<std::string>(amEvents_.begin(), amEvents_.begin() + before.size()), before);
  const std::vector<std::string> after = {"-QuorleExporterAbsent", "-QuorleExporterDown hv-a",
                                          "+QuorleExporterDown hv-b", "+QuorleExporterDown hv-c"};
  const std::set<std::string> outage(amEvents_.begin() + before.size(),
                                     amEvents_.end() - std::min(after.size(), amEvents_.size() - before.size()));
  EXPECT_TRUE(outage.contains("+QuorleExporterAbsent") && outage.contains("~QuorleExporterDown hv-c"))
      << "Absent paged and hv-c's Down was held back";
  const std::set<std::string> tail(amEvents_.end() - std::min(after.size(), amEvents_.size() - before.size()),
                                   amEvents_.end());
  EXPECT_EQ(tail, std::set<std::string>(after.begin(), after.end()));
  std::string events;
  for (const auto& e : amEvents_) events += " " + e;
  timeline_.Note("Alertmanager events:" + events);
  timeline_.Note(Sprintf("done within the %llds budget", static_cast<long long>(kBudget.count())));
}

}  // namespace
}  // namespace quorle::fleet
