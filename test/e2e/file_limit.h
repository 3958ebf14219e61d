// RaisedFileLimit: a test that opens many descriptors raises its own soft
// open-file limit for as long as it runs (a container or a service manager
// may start it with a soft limit of 1024), or learns why it cannot, so that
// it can skip with the reason instead of failing or hanging on EMFILE.
#pragma once

#include <sys/resource.h>

#include <string>

namespace quorle::e2e {

class RaisedFileLimit {
 public:
  // Raises the soft RLIMIT_NOFILE to `needed` when it is lower; the hard
  // limit is never touched.
  explicit RaisedFileLimit(rlim_t needed) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      failure_ = "getrlimit(RLIMIT_NOFILE) failed";
      return;
    }
    if (saved_.rlim_cur == RLIM_INFINITY || saved_.rlim_cur >= needed) return;
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < needed) {
      failure_ = "needs " + std::to_string(needed) + " open files, but the hard limit is " +
                 std::to_string(saved_.rlim_max);
      return;
    }
    rlimit raised = saved_;
    raised.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      failure_ = "could not raise the soft open-file limit to " + std::to_string(needed);
      return;
    }
    restore_ = true;
  }
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
  ~RaisedFileLimit() {
    if (restore_) setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Empty when the soft limit is at least `needed`; otherwise why not.
  const std::string& Failure() const { return failure_; }

 private:
  rlimit saved_{};
  bool restore_ = false;
  std::string failure_;
};

}  // namespace quorle::e2e
