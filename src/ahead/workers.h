#pragma once

// What the listers and the readers have in common: threads that take work
// under their owner's lock, sleep while there is none, are woken for it,
// and are joined once the owner has said, under that lock, that the work
// has ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ahead/ahead_system.h"

namespace collect::ahead {

class Workers {
 public:
  /// Starts up to `count` more threads running `run(argument)`, as
  /// `Threads::start` does; whether any started. At most twice until
  /// `join`.
  bool start(unsigned count, void (*run)(void*), void* argument) {
    Threads& threads = started_++ == 0 ? first_ : second_;
    return threads.start(count, run, argument);
  }

  /// Under `lock`: sleeps while `idle()`, until woken.
  template <class Idle>
  void wait_while(std::unique_lock<std::mutex>& lock, Idle idle) {
    while (idle()) {
      ++waiting_;
      can_work_.wait(lock);
      --waiting_;
    }
  }

  /// How many sleep for work; read under the lock, or as a hint without.
  unsigned waiting() const { return waiting_; }
  void wake_one() { can_work_.notify_one(); }
  void wake_all() { can_work_.notify_all(); }

  /// Once the owner has ended the work under its lock: wakes every thread
  /// and waits for each to finish the work in hand.
  void join() {
    can_work_.notify_all();
    first_.join();
    second_.join();
    started_ = 0;
  }

 private:
  std::condition_variable can_work_;
  std::atomic<unsigned> waiting_ = 0;
  unsigned started_ = 0;
  Threads first_;
  Threads second_;
};

/// Waits awake until `done()` for at most `longest`: a thread that has the
/// work in hand is done with it sooner, most often, than the waiter could
/// be put to sleep and woken again.
template <class Done>
void wait_awake(std::chrono::microseconds longest, Done done) {
  // The clock is read only now and then: a read costs more than a look.
  constexpr unsigned kLooksPerClockRead = 64;
  const auto until = std::chrono::steady_clock::now() + longest;
  for (unsigned looks = 1; !done(); ++looks) {
    if (looks % kLooksPerClockRead == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

/// Takes `lock`, trying a few times awake first where a processor is spare:
/// it is held a few instructions at a time, and a try costs less than a
/// sleep in the kernel and its wake. Where none is spare, a try takes time
/// from the thread that holds it.
inline void lock_soon(std::unique_lock<std::mutex>& lock, bool spare_processor) {
  constexpr unsigned kTriesBeforeSleeping = 64;
  for (unsigned tries = 0; spare_processor && tries < kTriesBeforeSleeping; ++tries) {
    if (lock.try_lock()) return;
  }
  lock.lock();
}

}  // namespace collect::ahead
