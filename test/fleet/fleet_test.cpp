// The Prometheus kit against the real thing: three hypervisors, each a
// private libvirt daemon with its own topology and an exporter built from
// this tree; one Prometheus that discovers the exporters through file_sd
// and loads the kit's rules (a copy with the windows and "for:" shortened
// to seconds); one Alertmanager that receives the alerts. Everything listens
// on loopback, on ports chosen free at run time, and is stopped by pid.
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
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test/e2e/e2e.h"
#include "test/fleet/json.h"
#include "test/support/test_daemon.h"
#include "test/support/topology.h"

namespace quorle::fleet {
namespace {

using namespace std::chrono_literals;
using errors::Errorf;
using errors::Sprintf;
using testsupport::TestDaemon;
using Clock = std::chrono::steady_clock;

// The whole test, start to last check, stays within this.
constexpr auto kBudget = 120s;
// Shortened for the test: Prometheus scrapes and evaluates every second,
// rate windows are 5 s and every alert's "for:" is 3 s.
constexpr const char* kWindow = "5s";
constexpr const char* kFor = "3s";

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

// One sample of a query answer.
struct Sample {
  std::map<std::string, std::string> labels;
  double time = 0;
  double value = 0;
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
    return Json::Parse(resp->body);
  }

  // An instant query, at `at` (seconds since the epoch) or now.
  errors::Result<std::vector<Sample>> query(const std::string& expr, std::optional<double> at = {}) {
    std::string target = "/api/v1/query?query=" + urlEncode(expr);
    if (at) target += "&time=" + Sprintf("%.3f", *at);
    auto j = api(promPort_, target);
    if (!j) return j.error();
    if (j.value()["status"].Str() != "success") return Errorf("query %s failed", expr.c_str());
    std::vector<Sample> out;
    for (const auto& r : j.value()["data"]["result"].Items()) {
      Sample s;
      const Json& metric = r["metric"];
      for (size_t i = 0; i < metric.Keys().size(); ++i) s.labels[metric.Keys()[i]] = metric.Items()[i].Str();
      s.time = r["value"].At(0).Number();
      s.value = std::strtod(r["value"].At(1).Str().c_str(), nullptr);
      out.push_back(std::move(s));
    }
    return out;
  }

  // instance -> value of a query whose answer has one series per instance.
  errors::Result<std::map<std::string, double>> byInstance(const std::string& expr, std::optional<double> at = {}) {
    auto r = query(expr, at);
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
    std::string host = hostOf(labels["instance"].Str());
    return labels["alertname"].Str() + (host.empty() ? "" : " " + host);
  }

  // "Alertname hv-x" for every alert Alertmanager holds as active;
  // nullopt when it could not be asked.
  std::optional<std::set<std::string>> amAlerts() {
    std::set<std::string> out;
    auto j = api(amPort_, "/api/v2/alerts?active=true&silenced=false&inhibited=false");
    if (!j) return std::nullopt;
    for (const auto& a : j.value().Items()) {
      if (a["status"]["state"].Str() != "active") continue;
      out.insert(alertKey(a["labels"]));
      amLast_[alertKey(a["labels"])] = a;
    }
    return out;
  }

  // "Alertname hv-x" -> "pending"/"firing", as Prometheus' rule manager has
  // them; nullopt when it could not be asked.
  std::optional<std::map<std::string, std::string>> promAlerts() {
    std::map<std::string, std::string> out;
    auto j = api(promPort_, "/api/v1/alerts");
    if (!j) return std::nullopt;
    for (const auto& a : j.value()["data"]["alerts"].Items()) {
      out[alertKey(a["labels"])] = a["state"].Str();
    }
    return out;
  }

  // Notes every change of either alert view in the timeline, and keeps
  // the order in which Alertmanager's alerts came and went.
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
    for (const auto& k : *am) {
      if (!amSeen_.count(k)) {
        timeline_.Note("Alertmanager: " + k + " received, active (startsAt " + amLast_[k]["startsAt"].Str() + ")");
        amEvents_.push_back("+" + k);
      }
    }
    for (const auto& k : amSeen_) {
      if (!am->count(k)) {
        timeline_.Note("Alertmanager: " + k + " resolved (gone from /api/v2/alerts)");
        amEvents_.push_back("-" + k);
      }
    }
    amSeen_ = std::move(*am);
  }

  // Polls `done` (watching the alerts meanwhile) until it holds, for at most
  // `limit` and never past the test's budget. `why` says what was last seen.
  bool waitFor(const std::string& what, std::chrono::milliseconds limit, const std::function<bool(std::string&)>& done) {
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
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string describe(const std::map<std::string, double>& m) {
    std::string out;
    for (const auto& [inst, v] : m) out += hostOf(inst) + "=" + Sprintf("%g", v) + " ";
    return out;
  }

  Timeline timeline_;
  std::vector<Host> hosts_;
  std::unique_ptr<e2e::RunDir> promDir_, amDir_;
  std::unique_ptr<e2e::Process> prometheus_, alertmanager_;
  int promPort_ = 0, amPort_ = 0;
  std::map<std::string, std::string> promSeen_;
  std::set<std::string> amSeen_;
  std::map<std::string, Json> amLast_;
  std::vector<std::string> amEvents_;
};

// The kit's rule file with the test's window and "for:"; fails the test if
// the file no longer has what is to be shortened. QuorleExporterAbsent
// keeps a minute: Prometheus evaluates rules from its first second, before
// its first scrapes, and the job has no "up" yet then.
std::string shortened(const std::string& file, bool hasWindows, bool hasFor) {
  std::string text = e2e::ReadFile(kitDir() + "/" + file);
  EXPECT_FALSE(text.empty()) << file;
  std::string windows = std::regex_replace(text, std::regex(R"(\[5m\])"), std::string("[") + kWindow + "]");
  EXPECT_EQ(windows != text, hasWindows) << file << ": the 5m windows moved";
  std::istringstream in(windows);
  std::string out, line, alert;
  const std::regex forClause(R"(^(\s*)for: [0-9]+[smh]\s*$)"), alertLine(R"(^\s*- alert: (\w+))");
  std::smatch m;
  int fors = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, alertLine)) alert = m[1];
    if (std::regex_match(line, m, forClause)) {
      line = m[1].str() + "for: " + (alert == "QuorleExporterAbsent" ? "60s" : kFor);
      ++fors;
    }
    out += line + "\n";
  }
  EXPECT_EQ(fors > 0, hasFor) << file << ": the for: clauses moved";
  return out;
}

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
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
  // Three hypervisors with different topologies.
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
    auto d = TestDaemon::Start();
    ASSERT_TRUE(d) << d.error().message();
    h.daemon = std::move(d).value();
    h.driver = "test:///default";
    if (!t.file.empty()) h.driver = TestDaemon::DriverURI(t.file);
    if (!t.xml.empty()) {
      auto f = h.daemon->WriteFile("node.xml", t.xml);
      ASSERT_TRUE(f) << f.error().message();
      h.driver = TestDaemon::DriverURI(f.value());
    }
    h.interfaces = t.interfaces;
    h.port = e2e::FreePort();
    hosts_.push_back(std::move(h));
  }
  for (auto& h : hosts_) {
    ASSERT_FALSE(startExporter(h)) << h.name;
    timeline_.Note(h.name + ": libvirtd pid " + std::to_string(h.daemon->Pid()) + ", exporter pid " +
                   std::to_string(h.exporter->Pid()) + " on " + h.Instance() + " (" + h.driver + ")");
  }

  // Alertmanager, loopback only (no cluster listener).
  amDir_ = std::make_unique<e2e::RunDir>();
  amPort_ = e2e::FreePort();
  writeFile(amDir_->Path() + "/am.yml",
            "route: {receiver: none, group_wait: 1s, group_interval: 1s, repeat_interval: 1h}\n"
            "receivers: [{name: none}]\n");
  auto am = e2e::Process::Start("/usr/bin/prometheus-alertmanager",
                                {"--config.file=" + amDir_->Path() + "/am.yml", "--storage.path=" + amDir_->Path() + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(amPort_), "--cluster.listen-address="},
                                amDir_->Path());
  ASSERT_TRUE(am) << am.error().message();
  alertmanager_ = std::move(am).value();

  // Prometheus: the kit's rules, shortened; the exporters through file_sd.
  promDir_ = std::make_unique<e2e::RunDir>();
  promPort_ = e2e::FreePort();
  const std::string dir = promDir_->Path();
  std::string recording = shortened("recording-rules.yml", true, false);
  std::string alerting = shortened("alerting-rules.yml", true, true);
  const size_t kitRules = count(recording, "- record:") + count(alerting, "- alert:");
  writeFile(dir + "/recording-rules.yml", recording);
  writeFile(dir + "/alerting-rules.yml", alerting);
  std::filesystem::create_directories(dir + "/file_sd");
  std::string targets = "- targets:\n";
  for (const auto& h : hosts_) targets += "    - " + h.Instance() + "\n";
  targets += "  labels:\n    fleet: test\n";
  writeFile(dir + "/file_sd/quorle.yml", targets);
  writeFile(dir + "/prometheus.yml",
            "global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}\n"
            "rule_files: [recording-rules.yml, alerting-rules.yml]\n"
            "alerting:\n  alertmanagers: [{static_configs: [{targets: ['127.0.0.1:" + std::to_string(amPort_) + "']}]}]\n"
            "scrape_configs:\n"
            "  - job_name: quorle\n"
            "    file_sd_configs: [{files: ['" + dir + "/file_sd/*.yml'], refresh_interval: 1s}]\n");
  auto prom = e2e::Process::Start("/usr/bin/prometheus",
                                  {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/tsdb",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(promPort_),
                                   "--rules.alert.resend-delay=1s"},
                                  dir);
  ASSERT_TRUE(prom) << prom.error().message();
  prometheus_ = std::move(prom).value();
  timeline_.Note("Prometheus pid " + std::to_string(prometheus_->Pid()) + " on 127.0.0.1:" + std::to_string(promPort_) +
                 ", Alertmanager pid " + std::to_string(alertmanager_->Pid()) + " on 127.0.0.1:" +
                 std::to_string(amPort_));

  // Every target discovered and up; every rule of the kit loaded.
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
  for (const auto& g : rules.value()["data"]["groups"].Items()) loaded += g["rules"].Items().size();
  EXPECT_EQ(loaded, kitRules);
  EXPECT_EQ(kitRules, 30u) << "24 recording rules and 6 alerts";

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
  // stored after it can make one evaluation differ; another is tried then.
  {
    int attempts = 0;
    std::string mismatch;
    bool matched = false;
    while (!matched && attempts < 5 && remaining() > 0ms) {
      ++attempts;
      auto stamp = query("timestamp(host:quorle_bridge_traffic_receive_bits:rate5m)");
      ASSERT_TRUE(stamp) << stamp.error().message();
      ASSERT_EQ(stamp->size(), hosts_.size());
      double t = stamp.value()[0].value;
      for (const auto& s : stamp.value()) EXPECT_EQ(s.value, t) << "one group, one evaluation time";
      matched = true;
      for (const auto& family : kFamilies) {
        auto recorded = byInstance("host:quorle_bridge_traffic_" + family + ":rate5m", t);
        auto raw = byInstance(rawRate(family), t);
        ASSERT_TRUE(recorded) << recorded.error().message();
        ASSERT_TRUE(raw) << raw.error().message();
        ASSERT_EQ(recorded->size(), hosts_.size()) << family;
        ASSERT_EQ(raw->size(), hosts_.size()) << family;
        for (const auto& [inst, v] : recorded.value()) {
          double want = raw->at(inst);
          bool nonzero = want > 0 || family.find("_bits") == std::string::npos;  // traffic always flows
          if (!(std::fabs(v - want) <= 1e-9 * std::fabs(want)) || !nonzero) {
            matched = false;
            mismatch = Sprintf("%s %s at %.3f: recorded %.17g, raw sum %.17g", hostOf(inst).c_str(), family.c_str(), t,
                               v, want);
          }
        }
      }
      if (!matched) {
        timeline_.Note("host totals differ from the raw sums: " + mismatch);
        std::this_thread::sleep_for(1100ms);
      }
    }
    EXPECT_TRUE(matched) << mismatch;
    timeline_.Note(Sprintf("host totals of all 8 families equal the sums of the raw series, 3 hosts (attempts: %d)",
                           attempts));
  }

  // A healthy fleet: no alert anywhere.
  watchAlerts();
  EXPECT_TRUE(amSeen_.empty()) << "alerts in a healthy fleet";
  EXPECT_TRUE(promSeen_.empty()) << "alerts in a healthy fleet";

  // The daemon of hv-b restarts: its exporter's gathers fail from then on.
  Host& b = hosts_[1];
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
  if (!waitFor("Alertmanager holds QuorleLibvirtDown for hv-b", 30s, [&](std::string& why) {
    why = std::to_string(amSeen_.size()) + " alerts";
    return amSeen_.count("QuorleLibvirtDown hv-b") == 1;
  })) return;
  EXPECT_EQ(amSeen_, (std::set<std::string>{"QuorleLibvirtDown hv-b"}));
  const Json& alert = amLast_["QuorleLibvirtDown hv-b"];
  EXPECT_EQ(alert["labels"]["severity"].Str(), "warning");
  EXPECT_EQ(alert["labels"]["HOST"].Str(), e2e::HostName());
  EXPECT_NE(alert["annotations"]["runbook"].Str().find("Restart quorle-exporter"), std::string::npos);
  timeline_.Note("  summary: " + alert["annotations"]["summary"].Str());
  timeline_.Note("  runbook: " + alert["annotations"]["runbook"].Str());

  // Restarting hv-b's exporter mends it.
  b.exporter->Stop();
  b.exporter.reset();
  ASSERT_FALSE(startExporter(b));
  timeline_.Note("hv-b: exporter restarted (pid " + std::to_string(b.exporter->Pid()) + ")");
  if (!waitFor("quorle_libvirt_up: hv-b 1 again", 20s, [&](std::string& why) {
    auto up = byInstance("quorle_libvirt_up{instance=\"" + b.Instance() + "\"}");
    if (!up) {
      why = up.error().message();
      return false;
    }
    why = describe(up.value());
    return up->size() == 1 && up->begin()->second == 1;
  })) return;
  if (!waitFor("QuorleLibvirtDown for hv-b resolved in Alertmanager", 30s, [&](std::string& why) {
    why = std::to_string(amSeen_.size()) + " alerts";
    return amSeen_.empty();
  })) return;

  // hv-c's exporter stops.
  Host& c = hosts_[2];
  c.exporter->Stop();
  timeline_.Note("hv-c: exporter stopped");
  if (!waitFor("Alertmanager holds QuorleExporterDown for hv-c", 30s, [&](std::string& why) {
    why = std::to_string(amSeen_.size()) + " alerts";
    return amSeen_.count("QuorleExporterDown hv-c") == 1;
  })) return;
  EXPECT_EQ(amSeen_, (std::set<std::string>{"QuorleExporterDown hv-c"}));
  EXPECT_EQ(amLast_["QuorleExporterDown hv-c"]["labels"]["fleet"].Str(), "test") << "target labels reach the alert";

  // Alertmanager saw exactly these, in this order.
  EXPECT_EQ(amEvents_, (std::vector<std::string>{"+QuorleLibvirtDown hv-b", "-QuorleLibvirtDown hv-b",
                                                 "+QuorleExporterDown hv-c"}));
  timeline_.Note(Sprintf("done within the %llds budget", static_cast<long long>(kBudget.count())));
}

}  // namespace
}  // namespace quorle::fleet
