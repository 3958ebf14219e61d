// Keeping the web configuration current (see live.h).
#include "platform/webconfig/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quorle::webconfig {

Live::Live(Private, std::string path, LiveOptions options) : path_(std::move(path)), opts_(std::move(options)) {}

errors::Result<std::unique_ptr<Live>> Live::Open(const std::string& path, LiveOptions options) {
  auto live = std::make_unique<Live>(Private{}, path, std::move(options));
  // Stamped before the load, as in check(): a change made while it runs is
  // seen at the first look.
  live->files_ = watched(path, nullptr);
  for (auto& f : namedBy(path)) live->files_.push_back(std::move(f));
  live->seen_ = live->stamps(live->files_);
  auto snap = live->load();
  if (!snap) return snap.error();
  live->current_ = std::move(snap.value());
  live->lastCheck_ = live->opts_.now ? live->opts_.now() : std::chrono::steady_clock::now();
  return live;
}

std::vector<std::string> Live::watched(const std::string& path, const Config* config) {
  std::vector<std::string> files{path};
  if (config) {
    for (auto& f : config->Files()) files.push_back(std::move(f));
  }
  return files;
}

std::vector<Live::Stamp> Live::stamps(const std::vector<std::string>& files) const {
  std::vector<Stamp> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    struct stat st {};
    Stamp s;
    if (stat(f.c_str(), &st) != 0) {
      s.err = errno;
    } else {
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      s.mtimeSec = st.st_mtim.tv_sec;
      s.mtimeNsec = st.st_mtim.tv_nsec;
      s.ctimeSec = st.st_ctim.tv_sec;
      s.ctimeNsec = st.st_ctim.tv_nsec;
    }
    out.push_back(s);
  }
  return out;
}

errors::Result<std::shared_ptr<const Snapshot>> Live::load() const {
  auto config = Load(path_);
  if (!config) return config.error();
  auto snap = std::make_shared<Snapshot>();
  if (config->tls) {
    auto ctx = NewServerContext(*config->tls);
    if (!ctx) return errors::Error::New("web config \"" + path_ + "\": " + ctx.error().message());
    auto cert = ReadCertificate(config->tls->certFile);
    if (!cert) return errors::Error::New("web config \"" + path_ + "\": " + cert.error().message());
    snap->tls = std::move(ctx.value());
    snap->certificate = std::move(cert.value());
  }
  snap->config = std::make_shared<const Config>(std::move(config.value()));
  return std::shared_ptr<const Snapshot>(std::move(snap));
}

std::shared_ptr<const Snapshot> Live::Loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

std::shared_ptr<const Snapshot> Live::Current() {
  check();
  return Loaded();
}

void Live::check() {
  std::unique_lock<std::mutex> lock(checkMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another caller is looking
  const auto now = opts_.now ? opts_.now() : std::chrono::steady_clock::now();
  if (now - lastCheck_ < opts_.minCheckInterval) return;
  lastCheck_ = now;
  if (stamps(files_) == seen_) return;

  // From now on: the file, the files of the configuration in force and
  // those the file names now (when it parses), stamped before the load, so
  // that a write during it (a renewal writes its certificate, then its key)
  // is seen at the next look; and a failed load is not tried again, nor
  // reported again, until one of them changes.
  const auto old = Loaded();
  std::vector<std::string> next = watched(path_, old->config.get());
  for (auto& f : namedBy(path_)) {
    if (std::find(next.begin(), next.end(), f) == next.end()) next.push_back(std::move(f));
  }
  auto before = stamps(next);
  auto snap = load();
  files_ = std::move(next);
  seen_ = std::move(before);

  errors::Error err = snap.error();
  if (!err && (snap.value()->tls != nullptr) != (old->tls != nullptr)) {
    err = errors::Error::New("web config \"" + path_ +
                             "\": tls_server_config: switching between HTTP and HTTPS needs a restart");
  }
  if (err) {
    if (opts_.onError) opts_.onError(err);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    current_ = snap.value();
  }
  if (opts_.onReload) opts_.onReload(*snap.value());
}

std::vector<std::string> Live::namedBy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto c = Parse(text.str(), path);
  return c ? c->Files() : std::vector<std::string>{};
}

}  // namespace quorle::webconfig
