// Listing ahead with threads on Linux: a few listers take directories from
// one stack, the latest found first, the way the walk goes deep, and push
// the subdirectories they find. They only open and list directories of the
// root's own file system on a disk, each one at a time, and stop when the
// walk is done. Each regular file they list with a listed extension is
// opened and its data read ahead by the system, up to a bound on all the
// bytes, so that the disk is busy with the files while the walk still
// lists and the reads after the walk find more in memory. They start once
// the walk's thread is seen to have slept in a listing, which from memory
// it never does: where the tree is in memory, they cost nothing.
//
// Everything they use is made before they start and given back when they
// end: their stacks and the stack of paths are mapped here, and a lister
// never allocates, so no memory pool of the process's outlives them and
// the rest of the run has all the memory it had before.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "discovery/list_ahead.h"
#include "platform/mapped_threads.h"
#include "platform/work_ahead.h"

namespace collect {
namespace {

// Enough threads to keep a disk's queue busy while the walk lists, few
// enough that each costs little where everything is in memory already.
constexpr unsigned kListers = 8;
// A lister's stack: its path and listing buffers, and room to spare for
// the sanitizers.
constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kListingBuffer = 32 * 1024;
// The walk is looked at every so many directories, and is taken to wait
// for a disk where its thread slept this often in between.
constexpr unsigned kDirectoriesBetweenLooks = 32;
constexpr long kSleepsOfAWaitingWalk = 4;
// Directories waiting to be listed, and their paths' bytes; beyond these
// the walk lists by itself.
constexpr std::size_t kMostPending = 16384;
constexpr std::size_t kPathBytes = 1 << 20;
// The most bytes of files read ahead in all: a little, for the first reads
// after the walk. More would hold up the walk, which lists every directory
// itself behind the listers' reads, while the files are read ahead after
// the walk all the same.
constexpr std::uint64_t kMostBytesReadAhead = 32 << 20;
constexpr std::uint64_t kLargestReadAhead = 128 * 1024;

struct Pending {
  std::uint32_t offset;
  std::uint32_t size;
};

// One region for the stack of paths: their places, then their bytes.
struct PathStack {
  std::array<Pending, kMostPending> entries;
  std::size_t count = 0;
  std::size_t bytes_used = 0;
  char bytes[kPathBytes];
};

// Maps `size` bytes that are given back whole with unmap_region.
void* map_region(std::size_t size) {
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

// Whether the entry `name` of `directory` is a directory of the same file
// system, asked of what is in memory alone and without setting off an
// automount: a lister never enters a mount below the root.
bool is_directory_here(int directory, const char* name) {
  struct statx status;
  if (statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE,
            &status) != 0) {
    return false;
  }
  return S_ISDIR(status.stx_mode) && (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
}

}  // namespace

struct ListAhead::State {
 public:
  State(int walk_root, const ExtensionList& extensions)
      : walk_root_(walk_root),
        extensions_(extensions),
        sleeps_(platform::sleeps_of_this_thread()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  void opened_directory() {
    if (decided_ || ++opened_ % kDirectoriesBetweenLooks != 0) return;
    const long sleeps = platform::sleeps_of_this_thread();
    if (sleeps < 0 || sleeps_ < 0) return;
    if (sleeps - sleeps_ >= kSleepsOfAWaitingWalk) {
      // Once is enough: whether or not they start, nothing more is asked.
      decided_ = true;
      start();
    }
    sleeps_ = sleeps;
  }

  bool saw_a_disk() const { return decided_; }

  // Only what the listers took from this process: its descriptors and its
  // memory, and only where they ran.
  bool could_have_caused(const IoFailure& failure) const {
    if (!ran_) return false;
    if (failure.form() == IoFailure::Form::kOs) {
      return failure.code() == EMFILE || failure.code() == ENOMEM;
    }
    return failure.fixed_kind() == FailureKind::OutOfMemory;
  }

 private:
  // Maps what the listers need and starts as many as the system gives, up
  // to kListers.
  void start();
  void give_back();
  static void* run_lister(void* self);
  void run();
  bool take(char* path, std::size_t& size);
  void list(char* path, std::size_t size);
  void read_ahead(int directory, const char* name);
  void push_found(const char* parent, std::size_t parent_size, const char* const* names,
                  std::size_t count);
  void push(const char* parent, std::size_t parent_size, std::string_view name);
  void done();

  // The walk's own descriptor of the root, open while the walk runs, and
  // the listers' copy of it, beneath which they open every directory.
  const int walk_root_;
  const ExtensionList& extensions_;
  int root_ = -1;
  long sleeps_;
  unsigned opened_ = 0;
  bool decided_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  PathStack* pending_ = nullptr;
  unsigned busy_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> bytes_read_ahead_ = 0;
  platform::MappedThreads listers_;
  bool ran_ = false;
};

void ListAhead::State::start() {
  if (!platform::is_local_file_system(walk_root_)) return;
  root_ = fcntl(walk_root_, F_DUPFD_CLOEXEC, 0);
  pending_ = static_cast<PathStack*>(map_region(sizeof(PathStack)));
  if (root_ < 0 || pending_ == nullptr) {
    give_back();
    return;
  }
  push("", 0, ".");
  ran_ = listers_.start(kListers, kStackSize, run_lister, this) > 0;
  // With no lister, nothing may stay taken from the walk.
  if (!ran_) give_back();
}

void ListAhead::State::give_back() {
  if (pending_ != nullptr) munmap(pending_, sizeof(PathStack));
  if (root_ >= 0) close(root_);
  pending_ = nullptr;
  root_ = -1;
}

ListAhead::State::~State() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  listers_.join();
  give_back();
}

void* ListAhead::State::run_lister(void* self) {
  static_cast<State*>(self)->run();
  return nullptr;
}

void ListAhead::State::run() {
  char path[PATH_MAX];
  std::size_t size = 0;
  while (take(path, size)) {
    list(path, size);
    done();
  }
}

// Copies out the latest directory found; false once every directory found
// is listed or the walk is done.
bool ListAhead::State::take(char* path, std::size_t& size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || pending_->count > 0 || busy_ == 0; });
  if (stopping_ || pending_->count == 0) return false;
  const Pending top = pending_->entries[--pending_->count];
  std::memcpy(path, pending_->bytes + top.offset, top.size);
  path[top.size] = '\0';
  size = top.size;
  pending_->bytes_used = top.offset;
  ++busy_;
  return true;
}

void ListAhead::State::done() {
  {
    const std::lock_guard lock(mutex_);
    --busy_;
  }
  changed_.notify_all();
}

void ListAhead::State::list(char* path, std::size_t size) {
  // Beneath the root, by no link and across no mount, whatever has taken
  // a directory's place since its parent was listed: the walk decides
  // where links lead, and the listers stay on the root's file system.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int descriptor = static_cast<int>(syscall(SYS_openat2, root_, path, &how, sizeof how));
  if (descriptor < 0) return;
  alignas(8) char buffer[kListingBuffer];
  const char* names[kListingBuffer / 20];
  while (!stopping_) {
    const ssize_t filled = getdents64(descriptor, buffer, sizeof buffer);
    if (filled <= 0) break;
    std::size_t count = 0;
    for (ssize_t at = 0; at < filled;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
          has_listed_extension(name, extensions_)) {
        read_ahead(descriptor, name);
      }
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      if (count < std::size(names) && is_directory_here(descriptor, name)) names[count++] = name;
    }
    push_found(path, size, names, count);
  }
  close(descriptor);
}

void ListAhead::State::read_ahead(int directory, const char* name) {
  // Once the walk is done, its end waits for no file.
  const std::uint64_t used = bytes_read_ahead_.load(std::memory_order_relaxed);
  if (stopping_ || used >= kMostBytesReadAhead) return;
  // Each thread may pass the bound by one file at most.
  const std::uint64_t largest = std::min(kLargestReadAhead, kMostBytesReadAhead - used);
  if (const std::optional<std::uint64_t> size =
          platform::read_into_cache(directory, name, largest)) {
    bytes_read_ahead_.fetch_add(*size, std::memory_order_relaxed);
  }
}

// Pushed in reverse, so that the first found is listed first, as the walk
// takes it.
void ListAhead::State::push_found(const char* parent, std::size_t parent_size,
                                  const char* const* names, std::size_t count) {
  if (count == 0) return;
  {
    const std::lock_guard lock(mutex_);
    while (count > 0) push(parent, parent_size, names[--count]);
  }
  changed_.notify_all();
}

// Where a path does not fit, its directory is left to the walk alone.
void ListAhead::State::push(const char* parent, std::size_t parent_size, std::string_view name) {
  const std::size_t size = parent_size + (parent_size > 0 ? 1 : 0) + name.size();
  if (size >= PATH_MAX || pending_->count == kMostPending ||
      pending_->bytes_used + size > kPathBytes) {
    return;
  }
  char* at = pending_->bytes + pending_->bytes_used;
  std::memcpy(at, parent, parent_size);
  if (parent_size > 0) at[parent_size] = '/';
  std::memcpy(at + size - name.size(), name.data(), name.size());
  pending_->entries[pending_->count++] = {static_cast<std::uint32_t>(pending_->bytes_used),
                                          static_cast<std::uint32_t>(size)};
  pending_->bytes_used += size;
}

ListAhead::ListAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
ListAhead::~ListAhead() = default;
void ListAhead::opened_directory() { state_->opened_directory(); }
bool ListAhead::saw_a_disk() const { return state_->saw_a_disk(); }
bool ListAhead::could_have_caused(const IoFailure& failure) const {
  return state_->could_have_caused(failure);
}

std::unique_ptr<ListAhead> list_ahead_of(const platform::Directory& root,
                                         const ExtensionList& extensions) {
  if (!root.handle().is_open()) return nullptr;
  try {
    return std::make_unique<ListAhead>(
        std::make_unique<ListAhead::State>(static_cast<int>(root.handle().native()), extensions));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace collect
