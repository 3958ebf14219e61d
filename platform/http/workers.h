// An elastic pool of threads for request handlers.
//
// Handlers may block for a long time (waiting on a slow backend), so
// they never run on the I/O threads. Submit hands a task to an idle worker,
// or starts a new one when none is idle, up to a hard ceiling beyond which
// tasks wait in order. A worker that finishes while enough others are idle
// ends, so the pool shrinks back to a few idle threads after a burst.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorle::http {

class WorkerPool {
 public:
  // maxIdle: idle workers kept for the next requests. maxThreads: ceiling.
  WorkerPool(size_t maxIdle, size_t maxThreads);
  // Drops tasks not yet started and waits for running ones to return.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  size_t Threads() const;  // workers alive
  size_t Idle() const;     // workers waiting for a task

 private:
  void Run();
  void StartWorkerLocked();
  void ReapFinished();

  const size_t maxIdle_;
  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> finished_;  // ended workers, joined later
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace quorle::http
