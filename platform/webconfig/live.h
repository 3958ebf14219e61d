// The web configuration in force, kept current while serving: `Live`
// rereads the file (and the certificate, key and client CA it names) when
// one of them has changed, so that a renewed certificate or an edited file
// serves new connections without a restart. A change that does not load (a
// typo, a key that no longer matches its certificate, a file half written)
// is reported once, and the last good configuration stays in force.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/webconfig/tls.h"
#include "platform/webconfig/webconfig.h"

namespace quorle::webconfig {

// One loaded configuration with what was made of it. Immutable.
struct Snapshot {
  std::shared_ptr<const Config> config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::optional<CertificateInfo> certificate;      // the serving certificate, with TLS
};

struct LiveOptions {
  // The least time between two looks at the files. A look is a stat of at
  // most four files, microseconds; 1 s caps that cost at once a second
  // whatever the rate of new connections, while a renewed certificate
  // serves within a second of its writing (renewals happen every few weeks).
  std::chrono::milliseconds minCheckInterval{1000};
  // The clock the interval is measured on. Default: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Told once for each change that failed to load (not again until the
  // files change once more): the error names the file and key at fault.
  std::function<void(const errors::Error&)> onError;
  // Told when a changed configuration has been taken into use.
  std::function<void(const Snapshot&)> onReload;
};

class Live {
  struct Private {};

 public:
  // Loads `path` (see Load and NewServerContext): the start-up check.
  static errors::Result<std::unique_ptr<Live>> Open(const std::string& path, LiveOptions options = {});
  Live(Private, std::string path, LiveOptions options);

  // The configuration in force, after looking at the files if the last look
  // is minCheckInterval old. Cheap and thread-safe; while one caller
  // reloads, the others get the configuration in force at once.
  std::shared_ptr<const Snapshot> Current();
  // The configuration in force, without looking at the files.
  std::shared_ptr<const Snapshot> Loaded() const;

 private:
  // What stat says of each file: a change of any field is a change.
  struct Stamp {
    int err = 0;
    unsigned long dev = 0, ino = 0;
    long long size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::vector<Stamp> stamps(const std::vector<std::string>& files) const;
  static std::vector<std::string> watched(const std::string& path, const Config* config);
  // The files the configuration at `path` names, if it parses.
  static std::vector<std::string> namedBy(const std::string& path);
  errors::Result<std::shared_ptr<const Snapshot>> load() const;
  void check();

  const std::string path_;
  const LiveOptions opts_;
  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<const Snapshot> current_;
  std::mutex checkMu_;  // one look at a time; guards the fields below
  std::chrono::steady_clock::time_point lastCheck_{};
  std::vector<std::string> files_;  // the files watched
  std::vector<Stamp> seen_;         // their stamps before the last load
};

}  // namespace quorle::webconfig
