/*
 * Runs chown against real files in a temporary directory made for each test. The fixture hands it
 * a System whose osChown records its arguments, then either returns a preset error or passes them
 * on to systemChown. Each test builds the old file's status by hand, calls chown, and checks the
 * file on disk, the recorded calls or the error text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <tuple>
#include <vector>

#include "pkg/logger/rollfile/rollfile.h"

namespace quorle::logger::rollfile {
namespace {

namespace fs = std::filesystem;

class ChownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "chownXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The mask is fixed because open applies it to the requested mode: 0640 passes 022 unchanged,
    // but an inherited 077 would leave 0600.
    oldMask_ = ::umask(022);
    sys_.osChown = [this](const std::string& path, uid_t uid, gid_t gid) {
      calls_.emplace_back(path, uid, gid);
      return result_ != 0 ? result_ : systemChown(path, uid, gid);
    };
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The status of an old file with the given mode and ids.
  static struct stat oldStatus(mode_t mode, uid_t uid, gid_t gid) {
    struct stat st {};
    st.st_mode = S_IFREG | mode;
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
  }

  std::string dir_;
  mode_t oldMask_ = 022;
  System sys_;  // the system's calls, the owner change recorded
  int result_ = 0;  // what the recording osChown returns instead of calling the system, when not 0
  std::vector<std::tuple<std::string, uid_t, gid_t>> calls_;
};

TEST_F(ChownTest, CreatesFileInOldModeAndSetsOwnerAndGroup) {
  const std::string name = dir_ + "/new.log";
  // Giving a file away needs privilege, so other users keep their own ids; the two root values
  // differ, which exposes swapped arguments.
  const uid_t uid = ::geteuid() == 0 ? 1234 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 2345 : ::getegid();
  ASSERT_FALSE(chown(sys_, name, oldStatus(0640, uid, gid)));
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], std::make_tuple(name, uid, gid));
}

// A file already there holds another writer's lines (it rotated the same
// log a moment before): they stay.
TEST_F(ChownTest, KeepsWhatAnExistingFileHolds) {
  const std::string name = dir_ + "/current.log";
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "line\n", 5), 5);
  ::close(fd);
  ASSERT_FALSE(chown(sys_, name, oldStatus(0600, ::geteuid(), ::getegid())));
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // Truncation on open would make this 0.
  EXPECT_EQ(st.st_size, 5);
}

TEST_F(ChownTest, ErrorsComeBackUnchanged) {
  // In the first case the open fails on the absent directory, so osChown is not reached; in the
  // second the file is created and the preset -EPERM comes back from the one call.
  struct {
    const char* name;
    std::string path;
    int chownResult;
    std::string want;
    size_t chownCalls;
  } cases[] = {
      {"create fails", dir_ + "/missing/x.log", 0, "open " + dir_ + "/missing/x.log: No such file or directory", 0},
      {"owner change fails", dir_ + "/x.log", -EPERM, "chown " + dir_ + "/x.log: Operation not permitted", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    result_ = c.chownResult;
    EXPECT_EQ(chown(sys_, c.path, oldStatus(0600, 1, 1)).message(), c.want);
    EXPECT_EQ(calls_.size(), c.chownCalls);
  }
}

}  // namespace
}  // namespace quorle::logger::rollfile
