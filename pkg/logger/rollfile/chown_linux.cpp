// Carrying a file's owner and group over to its successor (Linux).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/logger/rollfile/rollfile.h"

namespace quorle::logger::rollfile {

int systemChown(const std::string& path, uid_t uid, gid_t gid) {
  return ::chown(path.c_str(), uid, gid) == 0 ? 0 : -errno;
}

errors::Error chown(const System& sys, const std::string& name, const struct stat& old) {
  // Created if missing but never emptied: the name was just renamed away, so
  // a file found there holds another writer's new lines.
  int fd = sys.osOpen(name, O_WRONLY | O_CREAT | O_CLOEXEC, old.st_mode & 0777);
  if (fd < 0) return errors::FromErrno(-fd, "open " + name);
  (void)sys.osClose(fd);
  if (int r = sys.osChown(name, old.st_uid, old.st_gid); r < 0) {
    return errors::FromErrno(-r, "chown " + name);
  }
  return errors::Error();
}

}  // namespace quorle::logger::rollfile
