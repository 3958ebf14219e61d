// Test certificates made with the openssl tool (see certs.h).
#include "platform/webconfig/testing/certs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorle::webconfig::testing {

std::string BasicCredentials(const std::string& userPass) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // closing zero byte. For "alice:pw", 8 bytes, that is 4 * 3 + 1 = 13; the call returns 12, and
  // the resize drops the zero.
  std::string out(4 * ((userPass.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(userPass.data()), static_cast<int>(userPass.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

namespace {

std::string newKey(const std::string& keyType) {
  return keyType == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
}

}  // namespace

errors::Error Run(const std::string& command) {
  // The result is a wait status, not an exit code: an exit with 1 typically arrives as 256, and
  // WEXITSTATUS turns it back into 1.
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  if (status == 0) return {};
  return errors::Error::New("command failed (status " + std::to_string(WEXITSTATUS(status)) + "): " + command);
}

CertDir::CertDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp fills in the X's in place, so the string must be writable and holds the real path
  // afterwards. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/webconfig-certs.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

CertDir::~CertDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

errors::Error CertDir::MakeCA(const std::string& name) {
  return Run("openssl req -x509 " + newKey("ec") + " -nodes -days 30 -subj '/CN=" + name + " test CA' " +
             "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign " +
             "-keyout " + File(name + ".key") + " -out " + File(name + ".crt"));
}

errors::Error CertDir::MakeCert(const std::string& name, const std::string& ca, const std::string& cn,
                                const std::vector<std::string>& sans, int days, const std::string& keyType) {
  std::string ext = "basicConstraints=CA:FALSE\n";
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
    ext += "subjectAltName=" + list + "\n";
  }
  Write(name + ".ext", ext);
  // Written under .new names, so a failing command leaves the pair in use as it was.
  if (auto err = Run("openssl req -new " + newKey(keyType) + " -nodes -subj '/CN=" + cn + "' -keyout " +
                     File(name + ".key.new") + " -out " + File(name + ".csr"))) {
    return err;
  }
  if (auto err = Run("openssl x509 -req -in " + File(name + ".csr") + " -CA " + File(ca + ".crt") + " -CAkey " +
                     File(ca + ".key") + " -set_serial 0x" + std::to_string(100000 + (std::rand() % 800000)) +
                     " -days " + std::to_string(days) + " -extfile " + File(name + ".ext") + " -out " +
                     File(name + ".crt.new"))) {
    return err;
  }
  // Into place by rename, as a renewal tool does it.
  std::filesystem::rename(File(name + ".crt.new"), File(name + ".crt"));
  // Between the two renames the new certificate stands beside the old key, the state
  // RenewalSeenHalfDone reproduces.
  std::filesystem::rename(File(name + ".key.new"), File(name + ".key"));
  return {};
}

std::string CertDir::Write(const std::string& name, const std::string& content) const {
  const std::string path = File(name);
  {
    // The inner block closes the stream, so the content is written out before the mode is set and
    // the path returned.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), 0600);
  return path;
}

std::string CertDir::Read(const std::string& name) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorle::webconfig::testing
