// Bringing files into memory ahead of the writer with threads on Linux. A
// read-ahead that reads a file whole keeps few files in flight, and each
// of its opens waits for the file's own block of the disk before its read
// can be asked: from a disk, the writer would wait for every file in turn.
// A few threads that only open a file, ask the system to read it, and go
// on to the next keep the disk's queue full, and the read-ahead then finds
// the files in memory.
//
// Everything they use is made before they start and given back when they
// end, as with the listers of the walk: their stacks are mapped, and a
// thread never allocates.

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "bundle/warm_ahead.h"
#include "platform/mapped_threads.h"
#include "platform/work_ahead.h"

namespace collect {
namespace {

constexpr unsigned kWarmers = 8;
static_assert(kWarmAheadDescriptors == kWarmers + 1);
// A thread's stack: its path, and room to spare for the sanitizers.
constexpr std::size_t kStackSize = 128 * 1024;
// How far ahead of the writer the threads go, and the largest file they
// bring in: what they bring in stays within the cache until its turn.
constexpr std::size_t kFilesAhead = 2048;
constexpr std::uint64_t kLargestBroughtIn = 128 * 1024;
constexpr timespec kPauseWhenAhead{0, 1'000'000};

// The path of `file` from the root (whose own name is the whole path of
// the walk's root), written backwards from the end of `path` and then moved
// to its start; false where it does not fit.
bool path_from_root(const CollectedFiles& files, const CollectedFile& file, char* path,
                    std::size_t capacity) {
  std::size_t at = capacity - 1;
  path[at] = '\0';
  const auto put_before = [&](std::string_view name, bool slash) {
    if (name.size() + (slash ? 1 : 0) >= at) return false;
    if (slash) path[--at] = '/';
    at -= name.size();
    std::memcpy(path + at, name.data(), name.size());
    return true;
  };
  if (!put_before(file.name.view(), false)) return false;
  DirectoryId directory = file.directory;
  for (std::optional<DirectoryId> parent = files.parent(directory); parent;
       parent = files.parent(directory)) {
    if (!put_before(files.name(directory).view(), true)) return false;
    directory = *parent;
  }
  std::memmove(path, path + at, capacity - at);
  return true;
}

}  // namespace

struct WarmAhead::State {
  State(const CollectedFiles& files, int root, std::size_t from)
      : files_(files), root_(root), next_(from), writer_(from) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    stopping_ = true;
    warmers_.join();
    close(root_);
  }

  bool start() { return warmers_.start(kWarmers, kStackSize, run_warmer, this) > 0; }
  void writer_at(std::size_t index) { writer_.store(index, std::memory_order_relaxed); }

 private:
  static void* run_warmer(void* self) {
    static_cast<State*>(self)->run();
    return nullptr;
  }

  void run() {
    char path[PATH_MAX];
    while (!stopping_) {
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= files_.size()) return;
      while (index >= writer_.load(std::memory_order_relaxed) + kFilesAhead) {
        if (stopping_) return;
        nanosleep(&kPauseWhenAhead, nullptr);
      }
      const CollectedFile file = files_.file(index);
      if (!file.is_link && path_from_root(files_, file, path, sizeof path)) {
        (void)platform::read_into_cache(root_, path, kLargestBroughtIn);
      }
    }
  }

  const CollectedFiles& files_;
  const int root_;
  std::atomic<std::size_t> next_;
  std::atomic<std::size_t> writer_;
  std::atomic<bool> stopping_ = false;
  platform::MappedThreads warmers_;
};

WarmAhead::WarmAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
WarmAhead::~WarmAhead() = default;
void WarmAhead::writer_at(std::size_t index) { state_->writer_at(index); }

std::unique_ptr<WarmAhead> start_warm_ahead(const CollectedFiles& files, int root,
                                            std::size_t from) {
  if (!platform::is_local_file_system(root)) return nullptr;
  const int own_root = fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (own_root < 0) return nullptr;
  std::unique_ptr<WarmAhead::State> state;
  try {
    state = std::make_unique<WarmAhead::State>(files, own_root, from);
  } catch (const std::bad_alloc&) {
    close(own_root);
    return nullptr;
  }
  if (!state->start()) return nullptr;
  try {
    return std::make_unique<WarmAhead>(std::move(state));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace collect
