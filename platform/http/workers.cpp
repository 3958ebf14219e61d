#include "platform/http/workers.h"

namespace quorle::http {

WorkerPool::WorkerPool(size_t maxIdle, size_t maxThreads)
    : maxIdle_(maxIdle), maxThreads_(maxThreads < 1 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  dropped.clear();
  // Workers leave workers_ only under the lock; wait for each to end.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      if (!finished_.empty()) {
        t = std::move(finished_.back());
        finished_.pop_back();
      } else if (!workers_.empty()) {
        auto it = workers_.begin();
        t = std::move(it->second);
        workers_.erase(it);
      } else {
        break;
      }
    }
    t.join();
  }
}

void WorkerPool::Submit(std::function<void()> task) {
  ReapFinished();
  std::lock_guard lk(mu_);
  if (stop_) return;
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
  } else if (workers_.size() < maxThreads_) {
    StartWorkerLocked();
  }
  // Otherwise at the ceiling: the task waits for the next free worker.
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

size_t WorkerPool::Idle() const {
  std::lock_guard lk(mu_);
  return idle_;
}

void WorkerPool::StartWorkerLocked() {
  // The worker looks itself up under mu_, which we hold until it is listed.
  std::thread t([this] { Run(); });
  std::thread::id id = t.get_id();
  workers_.emplace(id, std::move(t));
}

void WorkerPool::ReapFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    finished.swap(finished_);
  }
  for (std::thread& t : finished) t.join();
}

void WorkerPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lk, [this] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (stop_) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // release what the task holds before going idle
    lk.lock();
    if (idle_ >= maxIdle_ && tasks_.empty()) break;
  }
  // Leave the pool; the destructor or a later Submit joins this thread.
  auto it = workers_.find(std::this_thread::get_id());
  if (it != workers_.end()) {
    finished_.push_back(std::move(it->second));
    workers_.erase(it);
  }
}

}  // namespace quorle::http
