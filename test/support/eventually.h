// Awaiting a condition in a test: `Eventually` looks at it until it holds or
// a generous limit passes, so that a test neither sleeps a fixed time nor
// hangs when the condition never comes. Header-only; any thread.
#pragma once

#include <chrono>
#include <thread>

namespace quorle::testsupport {

// How long a condition is awaited unless the caller says otherwise: far
// beyond what anything awaited takes on a loaded machine of two cores (CI),
// so that only a fault reaches it; a failing test pays it once.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(15);
// The pause between two looks: short beside the waits a test awaits, long
// enough that the polling thread leaves the cores to the code under test.
inline constexpr std::chrono::milliseconds kEventuallyPoll{5};

// Calls `done` until it returns true (then true) or `limit` has passed since
// the first call (then false, after one last look). `poll` is the pause
// between two calls.
template <typename Done>
bool Eventually(Done&& done, std::chrono::steady_clock::duration limit = kEventuallyLimit,
                std::chrono::steady_clock::duration poll = kEventuallyPoll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (late) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace quorle::testsupport
