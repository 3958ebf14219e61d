// A real Prometheus scrapes the exporter over HTTPS: with basic
// authentication, and with a client certificate under
// RequireAndVerifyClientCert. A wrong password, and no client certificate,
// fail the scrape: Prometheus records up 0.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "test/webconfig/support.h"

namespace quorle::webconfig::e2etest {
namespace {

using testsupport::TestDaemon;

// up of each job, by job name, from Prometheus' query API.
std::map<std::string, std::string> upByJob(int promPort) {
  // An empty map stands for every failure here (no answer, a status other than 200, a body that is
  // not JSON), so a caller that polls simply sees "not yet" while Prometheus is still starting.
  std::map<std::string, std::string> out;
  auto resp = e2e::Get(promPort, "/api/v1/query?query=up");
  if (!resp || resp->status != 200) return out;
  // The last argument turns exceptions off: a malformed body gives a discarded value, tested next,
  // instead of ending the test with a throw.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return out;
  // Prometheus gives a sample as a pair of timestamp and text, for example [1700000000.5, "1"], so
  // element 1 is the reading, kept as a string. With one target per job, the job name is enough as
  // a key.
  for (const auto& r : j["data"]["result"]) out[r["metric"]["job"].get<std::string>()] = r["value"][1].get<std::string>();
  return out;
}

TEST(PrometheusHTTPSTest, ScrapesWithPasswordAndWithClientCertificate) {
  auto daemon = TestDaemon::Start();
  ASSERT_TRUE(daemon) << daemon.error().message();
  testing::CertDir certs;
  ASSERT_FALSE(certs.MakeCA("ca"));
  ASSERT_FALSE(certs.MakeCert("server", "ca", "localhost", {"DNS:localhost", "IP:127.0.0.1"}));
  // The DNS name here must equal the client_allowed_sans entry written further down, or the
  // client-certificate job would be turned away.
  ASSERT_FALSE(certs.MakeCert("prometheus", "ca", "prometheus", {"DNS:prometheus.test"}));
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.File("server.crt") + "\n  key_file: " +
                          certs.File("server.key") + "\n";
  // Both files start with the same tls_server_config block. The second one continues that block,
  // so its added keys keep the two-space indent; basic_auth_users is a section of its own and
  // starts at the margin.
  certs.Write("password.yml", tls + "basic_auth_users:\n  prometheus: " + Htpasswd("prometheus", "s3cret") + "\n");
  certs.Write("clientcert.yml", tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
                                    certs.File("ca.crt") + "\n  client_allowed_sans: [prometheus.test]\n");
  auto withPassword = WebExporter::Start(daemon.value()->SocketPath(), "https",
                                         {"-web.config.file=" + certs.File("password.yml")});
  ASSERT_TRUE(withPassword) << withPassword.error().message();
  // This exporter answers no client without a certificate, so the probe has to present one. With
  // the default "-k" alone, Start would see status 0 until its wait ran out and return an error.
  auto withCert = WebExporter::Start(daemon.value()->SocketPath(), "https",
                                     {"-web.config.file=" + certs.File("clientcert.yml")},
                                     "-k --cert " + certs.File("prometheus.crt") + " --key " + certs.File("prometheus.key"));
  ASSERT_TRUE(withCert) << withCert.error().message();

  const auto target = [](const WebExporter& e) { return "['127.0.0.1:" + std::to_string(e.Port()) + "']"; };
  const std::string ca = "ca_file: " + certs.File("ca.crt");
  certs.Write("wrong", "guess");
  certs.Write("right", "s3cret");
  std::ostringstream prom;
  // Prometheus rejects a configuration whose scrape_timeout exceeds its scrape_interval, so the
  // two must be changed together. The short interval gives each job many scrapes within the wait
  // below.
  prom << "global: {scrape_interval: 1s, scrape_timeout: 900ms}\n"
       << "scrape_configs:\n"
       << "  - {job_name: password, scheme: https, tls_config: {" << ca << "},\n"
       << "     basic_auth: {username: prometheus, password_file: " << certs.File("right") << "},\n"
       << "     static_configs: [{targets: " << target(*withPassword.value()) << "}]}\n"
       << "  - {job_name: wrong-password, scheme: https, tls_config: {" << ca << "},\n"
       << "     basic_auth: {username: prometheus, password_file: " << certs.File("wrong") << "},\n"
       << "     static_configs: [{targets: " << target(*withPassword.value()) << "}]}\n"
       << "  - {job_name: client-certificate, scheme: https,\n"
       << "     tls_config: {" << ca << ", cert_file: " << certs.File("prometheus.crt")
       << ", key_file: " << certs.File("prometheus.key") << "},\n"
       << "     static_configs: [{targets: " << target(*withCert.value()) << "}]}\n"
       << "  - {job_name: no-certificate, scheme: https, tls_config: {" << ca << "},\n"
       << "     static_configs: [{targets: " << target(*withCert.value()) << "}]}\n";
  const std::string config = certs.Write("prometheus.yml", prom.str());
  const int promPort = e2e::FreePort();
  auto prometheus = e2e::Process::Start(
      "/usr/bin/prometheus",
      {"--config.file=" + config, "--storage.tsdb.path=" + certs.Path() + "/tsdb",
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
      certs.Path());
  ASSERT_TRUE(prometheus) << prometheus.error().message();

  // Two exporters serve four jobs: each is scraped once with what it asks for and once without, so
  // an "0" beside a "1" from the same exporter comes from the credentials and not from a dead
  // target.
  const std::map<std::string, std::string> want = {
      {"password", "1"}, {"wrong-password", "0"}, {"client-certificate", "1"}, {"no-certificate", "0"}};
  // Declared outside the wait so that the last reading survives it, for the failure message and
  // for the comparison afterwards.
  std::map<std::string, std::string> up;
  EXPECT_TRUE(Await(
      [&] {
        up = upByJob(promPort);
        // A Prometheus that has exited also ends the wait, rather than using up the 90 seconds.
        // The wait then counts as fulfilled, so the comparison of `up` with `want` below is what
        // fails the test in that case.
        return up == want || !prometheus.value()->Running();
      },
      std::chrono::seconds(90)))
      << "up by job: " << nlohmann::json(up).dump() << "\n" << prometheus.value()->Stderr().substr(0, 3000);
  EXPECT_EQ(up, want);
  // The page itself arrived over both: the exporter's own series.
  auto libvirtUp = e2e::Get(promPort, "/api/v1/query?query=quorle_libvirt_up");
  ASSERT_TRUE(libvirtUp);
  // Prometheus writes `up` itself, whatever the page held. Finding a series of the exporter's own
  // under both job labels shows that the content was scraped and stored too.
  EXPECT_NE(libvirtUp->body.find("\"job\":\"password\""), std::string::npos) << libvirtUp->body;
  EXPECT_NE(libvirtUp->body.find("\"job\":\"client-certificate\""), std::string::npos) << libvirtUp->body;

  // What Prometheus' targets API says, for the record.
  auto targets = e2e::Get(promPort, "/api/v1/targets");
  ASSERT_TRUE(targets);
  auto j = nlohmann::json::parse(targets->body, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  std::cout << "Prometheus /api/v1/targets:\n";
  for (const auto& t : j["data"]["activeTargets"]) {
    std::cout << "  job=" << t["labels"]["job"].get<std::string>() << " scrapeUrl=" << t["scrapeUrl"].get<std::string>()
              << " health=" << t["health"].get<std::string>() << " lastError=\"" << t["lastError"].get<std::string>()
              << "\"\n";
  }
  prometheus.value()->Stop();
}

}  // namespace
}  // namespace quorle::webconfig::e2etest
