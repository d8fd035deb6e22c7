#pragma once

// Linux only: the threads of the speed-ups that work beside the walk and
// the writer.

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <cstddef>

namespace collect::platform {

/// Up to kMost threads running one function, on stacks mapped here and
/// unmapped when the threads are joined, each with a page below it that
/// stops a thread running off its stack. The system keeps no stack of
/// theirs once they end, so no memory pool of the process outlives them
/// and the rest of the run has all the memory it had before.
class MappedThreads {
 public:
  static constexpr unsigned kMost = 8;

  MappedThreads() = default;
  MappedThreads(const MappedThreads&) = delete;
  MappedThreads& operator=(const MappedThreads&) = delete;
  ~MappedThreads() { join(); }

  /// Starts as many threads as the system gives, up to `count`, each
  /// running `run(argument)` on a stack of `stack_size` bytes; returns how
  /// many started. Called once.
  unsigned start(unsigned count, std::size_t stack_size, void* (*run)(void*), void* argument) {
    if (count > kMost) count = kMost;
    void* region = mmap(nullptr, count * stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED) return 0;
    stacks_ = static_cast<char*>(region);
    stacks_size_ = count * stack_size;
    for (unsigned i = 0; i < count; ++i) {
      char* stack = stacks_ + i * stack_size;
      if (mprotect(stack, kGuardSize, PROT_NONE) != 0) break;
      pthread_attr_t attributes;
      if (pthread_attr_init(&attributes) != 0) break;
      const bool made =
          pthread_attr_setstack(&attributes, stack + kGuardSize, stack_size - kGuardSize) == 0 &&
          pthread_create(&threads_[i], &attributes, run, argument) == 0;
      pthread_attr_destroy(&attributes);
      if (!made) break;
      ++started_;
    }
    if (started_ == 0) join();
    return started_;
  }

  unsigned started() const { return started_; }

  /// Waits for every thread started and gives back their stacks.
  void join() {
    for (unsigned i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
    started_ = 0;
    if (stacks_ != nullptr) munmap(stacks_, stacks_size_);
    stacks_ = nullptr;
  }

 private:
  static constexpr std::size_t kGuardSize = 4096;

  char* stacks_ = nullptr;
  std::size_t stacks_size_ = 0;
  std::array<pthread_t, kMost> threads_{};
  unsigned started_ = 0;
};

}  // namespace collect::platform
