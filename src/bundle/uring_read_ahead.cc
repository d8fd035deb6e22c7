// Reading ahead on Linux through io_uring. Each file below a directory of a
// local file system is opened beneath that directory, by no link and across
// no mount, and its status is asked of the opened file itself; only a
// regular file small enough, and not the bundle, is then read, and every
// file is closed. Many files go to one call. The files in flight hold
// descriptors of the process's own, never more than the open-file limit
// leaves beside the most the writer can hold at once (what the process held
// when reading ahead began, a directory for every level of the deepest
// collected one, and a file's own); the ring's descriptor is registered
// with the kernel and closed. The program keeps one thread; the kernel's
// workers, which take the opens and reads that would block, are bounded.

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundle/read_ahead.h"
#include "bundle/warm_ahead.h"
#include "platform/work_ahead.h"

namespace collect {
namespace {

// Files in flight: the most, as many as the open-file limit leaves
// descriptors for. From memory every request is done at once and more in
// flight only costs pages to read into, so the window starts narrow and
// widens only once the files are seen to come from a disk. A ring is set
// up only for at least as many files as the narrow window holds.
constexpr unsigned kMostWindowFiles = 128;
constexpr unsigned kNarrowWindowFiles = 16;
// Room for every request of a full window at once (an open, a read and a
// close for each file) and the requests that call them off.
constexpr unsigned kQueueEntries = 512;
// Each file's buffer, one byte more than the largest file read ahead:
// memory in flight stays under kMostWindowFiles times this.
constexpr std::size_t kBufferSize = 64 * 1024;
// Workers take the opens and reads that would block (a cold cache): enough
// to keep the disk busy, and no more.
constexpr unsigned kMaxWorkers = 16;
// Where few of a batch of requests are done by the time it is submitted,
// the files are not in memory: from then on opens and reads go straight
// to the kernel's workers rather than being tried first on the program's
// thread, which from a disk only starts them and then hands them over
// anyway. A batch smaller than this tells nothing.
constexpr int kTellingBatch = 16;
// Nor does a batch tell where only a few files are in flight, or where the
// first files are in memory and those after them are not: the writer's
// thread is looked at every so many files as well, and the files are
// taken to come from a disk where it slept this often in between.
constexpr std::size_t kFilesBetweenLooks = 32;
constexpr long kSleepsOfAWaitingWriter = 4;
// How long the writer waits for a file before it is read at its turn: a
// read that waits on something slow to answer need not hold the run.
constexpr std::chrono::milliseconds kPatience{1000};
// Descriptors a read at a file's turn may need beside its directories: the
// file itself, and one to spare.
constexpr std::uint64_t kTurnDescriptors = 2;
// Io_uring's name the installed headers may not have yet: naming a
// registered ring by its index in io_uring_register (Linux 6.3).
constexpr unsigned kUseRegisteredRing = 1U << 31;

enum class Step : std::uint8_t { kOpen, kRead, kClose, kCancel };
constexpr std::uint64_t kStepBits = 7;

struct alignas(8) Entry {
  // The writer's directory the file is reached from, and the path from it.
  std::optional<DirectoryId> base;
  std::size_t base_depth = 0;
  int base_handle = -1;
  std::string path;
  open_how how{};        // read by the kernel when the open is submitted
  unsigned waiting = 0;  // completions still to come
  int descriptor = -1;   // from the open, until it is closed
  bool close_queued = false;
  unsigned close_place = 0;                   // its close's place in the submission queue
  bool decided = false;                       // whether it is read or left to its turn was settled
  std::optional<std::uint64_t> regular_size;  // from the opened file's status
  bool reading = false;                       // its read was queued
  int read_result = -1;
};

std::uint64_t tag(const Entry& entry, Step step) {
  return reinterpret_cast<std::uintptr_t>(&entry) | static_cast<std::uint64_t>(step);
}

// The descriptors the process holds now, or none where that cannot be
// told.
std::optional<std::uint64_t> open_descriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  // The listing's own is gone again.
  return count > 0 ? count - 1 : 0;
}

class UringReadAhead final : public ReadAhead {
 public:
  UringReadAhead(const CollectedFiles& files, const platform::FileIdentity& bundle)
      : files_(files), bundle_(bundle), entries_(std::make_unique<Entries>()) {}
  UringReadAhead(const UringReadAhead&) = delete;
  UringReadAhead& operator=(const UringReadAhead&) = delete;
  ~UringReadAhead() override;

  // Sets up the ring; false where the system refuses any part of it.
  bool start();

  std::optional<std::string_view> contents(std::size_t index, const DirectoryChain& chain) override;

 private:
  using Entries = std::array<Entry, kMostWindowFiles>;

  Entry& entry_of(std::size_t index) { return (*entries_)[index % window_files_]; }
  unsigned slot_of(const Entry& entry) const {
    return static_cast<unsigned>(&entry - entries_->data());
  }
  char* buffer_of(const Entry& entry) const {
    return static_cast<char*>(buffers_) + slot_of(entry) * kBufferSize;
  }

  bool turn_could_open(const DirectoryChain& chain) const;
  bool is_local(DirectoryId id, const platform::Directory& directory);
  void pull(std::size_t index, const DirectoryChain& chain);
  void learn_status(Entry& entry);
  void decide(Entry& entry);
  void close_file(Entry& entry);
  bool buffers_made();
  bool whole(const Entry& entry) const;
  io_uring_sqe* next_sqe(Entry& entry, Step step);
  bool submit();
  bool wait(std::chrono::steady_clock::time_point deadline);
  bool take_in(std::chrono::steady_clock::time_point deadline);
  void complete(std::uint64_t tag, int result);
  void call_off(std::uint64_t key, int flags);
  void fail() { ring_failed_ = true; }
  bool taken_by_kernel(unsigned place) const {
    return static_cast<int>(io_uring_smp_load_acquire(ring_.sq.khead) - place) > 0;
  }
  void look_for_a_disk();
  void go_cold();

  const CollectedFiles& files_;
  const platform::FileIdentity bundle_;
  io_uring ring_{};
  bool ring_made_ = false;
  // Set when the ring did something it should not: nothing more is asked
  // of it, and what it may still write into is never given back for reuse.
  bool ring_failed_ = false;
  bool ever_submitted_ = false;
  bool closing_ = false;
  // What the process held when reading ahead began, and its limit.
  std::uint64_t descriptors_before_ = 0;
  std::uint64_t descriptor_limit_ = 0;
  unsigned window_files_ = kNarrowWindowFiles;
  unsigned widest_window_ = kNarrowWindowFiles;
  bool widening_ = false;  // once the window in flight is taken
  std::unique_ptr<Entries> entries_;
  std::size_t head_ = 0;  // the oldest file pulled and not yet taken
  std::size_t next_ = 0;  // the next file to pull
  unsigned in_flight_ = 0;
  // Whether the files were seen to come from a disk; then they are brought
  // into memory ahead by threads, or where those cannot run, opens and
  // reads go to the kernel's workers.
  bool cold_ = false;
  bool async_ = false;
  std::unique_ptr<WarmAhead> warm_ahead_;
  int root_handle_ = -1;  // the writer's root directory's, at the last file
  std::uint64_t descriptors_spare_ = 0;
  std::size_t taken_ = 0;
  long sleeps_ = -1;         // the writer's thread's, when last looked at
  void* buffers_ = nullptr;  // kBufferSize a slot, made at the first read
  std::size_t buffer_bytes_ = 0;
  std::vector<DirectoryId> below_;
  // The last base directory asked whether it is on a local file system.
  std::optional<DirectoryId> asked_base_;
  bool asked_base_is_local_ = false;
};

bool UringReadAhead::start() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  descriptor_limit_ = limit.rlim_cur;
  const std::optional<std::uint64_t> held = open_descriptors();
  if (!held) return false;
  descriptors_before_ = *held;
  // Every file in flight holds a descriptor, but never one the writer may
  // need: the limit is never raised for it.
  const std::uint64_t writer_most =
      descriptors_before_ + files_.deepest_depth() + 1 + kTurnDescriptors;
  const std::uint64_t spare = descriptor_limit_ > writer_most ? descriptor_limit_ - writer_most : 0;
  if (spare < kNarrowWindowFiles) return false;
  descriptors_spare_ = spare;
  widest_window_ = static_cast<unsigned>(std::min<std::uint64_t>(spare, kMostWindowFiles));
  window_files_ = kNarrowWindowFiles;
  sleeps_ = platform::sleeps_of_this_thread();
  if (io_uring_queue_init(kQueueEntries, &ring_, 0) != 0) return false;
  ring_made_ = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
  bool complete = probe != nullptr;
  const int needed[] = {IORING_OP_OPENAT2, IORING_OP_READ, IORING_OP_CLOSE, IORING_OP_ASYNC_CANCEL};
  for (const int op : needed) {
    complete = complete && io_uring_opcode_supported(probe, op);
  }
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!complete) return false;
  unsigned workers[2] = {kMaxWorkers, kMaxWorkers};
  (void)io_uring_register_iowq_max_workers(&ring_, workers);
  if (io_uring_register_ring_fd(&ring_) != 1) return false;
  ::close(ring_.ring_fd);
  ring_.ring_fd = -1;
  return true;
}

UringReadAhead::~UringReadAhead() {
  warm_ahead_.reset();
  if (!ring_made_) return;
  closing_ = true;
  if (!ring_failed_ && in_flight_ > 0) {
    // The kernel writes into the buffers until their last completion;
    // whatever still waits is called off.
    call_off(0, IORING_ASYNC_CANCEL_ANY);
    while (!ring_failed_ && in_flight_ > 0) wait(std::chrono::steady_clock::time_point::max());
  }
  if (ring_failed_) {
    // Files the kernel opened whose completions were never taken in, and
    // descriptors whose close it never took, are closed here; a close it
    // took may still be done.
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      const auto step = static_cast<Step>(io_uring_cqe_get_data64(cqe) & kStepBits);
      if (step == Step::kOpen && cqe->res >= 0) ::close(cqe->res);
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
    for (unsigned slot = 0; slot < widest_window_; ++slot) {
      const Entry& entry = (*entries_)[slot];
      if (entry.descriptor >= 0 && !(entry.close_queued && taken_by_kernel(entry.close_place))) {
        ::close(entry.descriptor);
      }
    }
  }
  if (ring_failed_ && ever_submitted_ && in_flight_ > 0) {
    // The kernel may still write into them: they stay until the process
    // ends. Only a ring that failed in the middle of its work comes here.
    (void)entries_.release();
    buffers_ = nullptr;
  }
  if (ring_.ring_fd < 0) {
    io_uring_rsrc_update registered{};
    registered.offset = static_cast<unsigned>(ring_.enter_ring_fd);
    (void)syscall(__NR_io_uring_register, ring_.enter_ring_fd,
                  IORING_UNREGISTER_RING_FDS | kUseRegisteredRing, &registered, 1);
  }
  io_uring_queue_exit(&ring_);
  if (buffers_ != nullptr) munmap(buffers_, buffer_bytes_);
}

std::optional<std::string_view> UringReadAhead::contents(std::size_t index,
                                                         const DirectoryChain& chain) {
  if (ring_failed_) return std::nullopt;
  const platform::Directory& root = chain.at(0).directory;
  root_handle_ = root.handle().is_open() ? static_cast<int>(root.handle().native()) : -1;
  if (warm_ahead_) warm_ahead_->writer_at(index);
  // Where the walk waited for a disk, the files are taken to come from it.
  if (!cold_ && files_.from_a_disk()) go_cold();
  if (head_ == next_) {
    head_ = next_ = index;
    // Each file keeps its slot while in flight: the window widens only
    // when none is.
    if (widening_) {
      window_files_ = widest_window_;
      widening_ = false;
    }
  } else if (index != head_) {
    // Files are taken in list order, each once.
    fail();
    return std::nullopt;
  }
  // Pulled half a window at a time: the kernel's workers then take their
  // requests in bursts rather than waking for each.
  if (!widening_ && next_ - head_ <= window_files_ / 2) {
    while (next_ < files_.size() && next_ - head_ < window_files_) pull(next_++, chain);
  }
  if (!submit()) return std::nullopt;
  Entry& entry = entry_of(index);
  if (entry.base &&
      (entry.base_depth >= chain.size() || chain.at(entry.base_depth).id != *entry.base)) {
    fail();
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool called_off = false;
  while ((entry.waiting > 0 || !entry.decided) && !ring_failed_) {
    if (wait(called_off ? std::chrono::steady_clock::time_point::max() : deadline)) continue;
    if (ring_failed_) break;
    // Not finished in time: whatever still waits is called off, and the
    // file is read at its turn unless what came is whole after all.
    for (const Step step : {Step::kOpen, Step::kRead}) call_off(tag(entry, step), 0);
    called_off = true;
  }
  ++head_;
  if (!cold_ && ++taken_ % kFilesBetweenLooks == 0) look_for_a_disk();
  if (ring_failed_ || !whole(entry) || !turn_could_open(chain)) return std::nullopt;
  return std::string_view(buffer_of(entry), static_cast<std::size_t>(entry.read_result));
}

// Whether a read at this file's turn would open it: its directory is open,
// and the process has a descriptor left for the file. Where it would not,
// the file is left to its turn, which fails as it must.
bool UringReadAhead::turn_could_open(const DirectoryChain& chain) const {
  if (!chain.top().directory.handle().is_open()) return false;
  std::uint64_t held = descriptors_before_;
  for (std::size_t depth = 0; depth < chain.size(); ++depth) {
    if (chain.at(depth).directory.handle().is_open()) ++held;
  }
  return held + kTurnDescriptors <= descriptor_limit_;
}

bool UringReadAhead::is_local(DirectoryId id, const platform::Directory& directory) {
  if (asked_base_ != id) {
    asked_base_ = id;
    asked_base_is_local_ =
        platform::is_local_file_system(static_cast<int>(directory.handle().native()));
  }
  return asked_base_is_local_;
}

// Starts opening file `index` by its path from the deepest directory of the
// writer's chain on its way. The writer holds that directory open at least
// until it has taken the file, since every file between the one it is at
// and this one lies below that directory; the check at the file's turn
// holds the writer to it.
void UringReadAhead::pull(std::size_t index, const DirectoryChain& chain) {
  Entry& entry = entry_of(index);
  entry = Entry{};
  entry.decided = true;
  const CollectedFile file = files_.file(index);
  if (file.is_link) return;
  const std::optional<std::size_t> depth = chain.deepest_on_way(files_, file.directory, below_);
  if (!depth) return;
  const platform::Directory& base = chain.at(*depth).directory;
  if (!base.handle().is_open() || !is_local(chain.at(*depth).id, base)) return;
  entry.base = chain.at(*depth).id;
  entry.base_depth = *depth;
  entry.base_handle = static_cast<int>(base.handle().native());
  for (auto directory = below_.rbegin(); directory != below_.rend(); ++directory) {
    entry.path.append(files_.name(*directory).view());
    entry.path.push_back('/');
  }
  entry.path.append(file.name.view());
  if (entry.path.size() >= PATH_MAX) return;
  io_uring_sqe* open = next_sqe(entry, Step::kOpen);
  if (open == nullptr) return;
  // Opened as a read at the file's turn opens it: without waiting for a
  // writer or a device. Nothing is read before its status is in. Only on
  // the base's own file system, by no link: a file elsewhere is left to
  // its turn.
  entry.how = {};
  entry.how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
  entry.how.resolve =
      RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  io_uring_prep_openat2(open, entry.base_handle, entry.path.c_str(), &entry.how);
  if (async_) open->flags |= IOSQE_ASYNC;
  entry.decided = false;
}

// The opened file's status. A file that may be the bundle (the same serial
// number, on any device: an overlay shows one file on two) is left to its
// turn.
void UringReadAhead::learn_status(Entry& entry) {
  struct stat status;
  if (fstat(entry.descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_ino) != bundle_.index) {
    entry.regular_size = static_cast<std::uint64_t>(status.st_size);
  }
}

// Once its status is in: a regular file that fits its buffer is read, and
// every opened file is closed once that read is done, or at once.
void UringReadAhead::decide(Entry& entry) {
  entry.decided = true;
  if (entry.descriptor < 0) return;
  if (!closing_ && entry.regular_size && *entry.regular_size < kBufferSize && buffers_made()) {
    io_uring_sqe* read = next_sqe(entry, Step::kRead);
    if (read == nullptr) return;
    io_uring_prep_read(read, entry.descriptor, buffer_of(entry),
                       static_cast<unsigned>(*entry.regular_size + 1), 0);
    if (async_) read->flags |= IOSQE_ASYNC;
    entry.reading = true;
    return;
  }
  close_file(entry);
}

// A close linked to the read would be queued by the kernel's worker that
// read, under the ring's own lock, where the workers then wait on one
// another; queued here, it goes with the next call.
void UringReadAhead::close_file(Entry& entry) {
  io_uring_sqe* close = next_sqe(entry, Step::kClose);
  if (close == nullptr) return;
  io_uring_prep_close(close, entry.descriptor);
  entry.close_queued = true;
  entry.close_place = ring_.sq.sqe_tail - 1;
}

// A slot for each file of the window, or of the list where it is shorter.
// Small pages: a page is cleared when a file first reaches into it, so a
// slot costs what its largest file needs; a large page would be cleared
// whole for the few bytes of most files.
bool UringReadAhead::buffers_made() {
  if (buffers_ != nullptr) return true;
  const std::size_t slots = std::min<std::size_t>(widest_window_, files_.size());
  void* made = mmap(nullptr, slots * kBufferSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (made == MAP_FAILED) return false;
  (void)madvise(made, slots * kBufferSize, MADV_NOHUGEPAGE);
  buffers_ = made;
  buffer_bytes_ = slots * kBufferSize;
  return true;
}

// Whole by the rule of a read at the file's turn: exactly the size its
// status gave, from a read that asked for one byte more.
bool UringReadAhead::whole(const Entry& entry) const {
  return entry.reading && entry.read_result >= 0 &&
         static_cast<std::uint64_t>(entry.read_result) == *entry.regular_size;
}

// The queue has room for every request of a full window: a request that
// finds none means the ring is not as it was set up.
io_uring_sqe* UringReadAhead::next_sqe(Entry& entry, Step step) {
  if (ring_failed_) return nullptr;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    fail();
    return nullptr;
  }
  io_uring_sqe_set_data64(sqe, tag(entry, step));
  ++entry.waiting;
  ++in_flight_;
  return sqe;
}

void UringReadAhead::look_for_a_disk() {
  const long sleeps = platform::sleeps_of_this_thread();
  if (sleeps >= 0 && sleeps_ >= 0 && sleeps - sleeps_ >= kSleepsOfAWaitingWriter) go_cold();
  sleeps_ = sleeps;
}

// Threads bring the files after those in flight into memory, where there
// are descriptors for them beside a narrow window; else the window widens
// and its opens and reads go to the kernel's workers.
void UringReadAhead::go_cold() {
  cold_ = true;
  if (root_handle_ >= 0 && descriptors_spare_ >= window_files_ + kWarmAheadDescriptors) {
    warm_ahead_ = start_warm_ahead(files_, root_handle_, next_);
    if (warm_ahead_) return;
  }
  async_ = true;
  widening_ = window_files_ < widest_window_;
}

bool UringReadAhead::submit() {
  if (ring_failed_) return false;
  for (;;) {
    const int submitted = io_uring_submit(&ring_);
    if (submitted >= 0) {
      ever_submitted_ = ever_submitted_ || submitted > 0;
      if (!cold_ && submitted >= kTellingBatch &&
          io_uring_cq_ready(&ring_) < static_cast<unsigned>(submitted) / 4) {
        go_cold();
      }
      return true;
    }
    if (submitted != -EINTR) {
      fail();
      return false;
    }
  }
}

// Takes in the completions that come, waiting for one until `deadline`.
// False when nothing came by the deadline (or the ring failed).
bool UringReadAhead::wait(std::chrono::steady_clock::time_point deadline) {
  return take_in(deadline) && !ring_failed_;
}

bool UringReadAhead::take_in(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    int waited;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      waited = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, nullptr, nullptr);
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto nanoseconds = std::max<std::int64_t>(left.count(), 0);
      __kernel_timespec timeout{nanoseconds / 1000000000, nanoseconds % 1000000000};
      waited = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &timeout, nullptr);
    }
    if (waited == -EINTR) continue;
    if (waited == -ETIME) return false;
    if (waited < 0) {
      fail();
      return false;
    }
    ever_submitted_ = true;
    unsigned head = 0;
    unsigned seen = 0;
    std::array<std::pair<std::uint64_t, int>, kQueueEntries> came;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (seen == came.size()) break;
      came[seen++] = {io_uring_cqe_get_data64(cqe), cqe->res};
    }
    io_uring_cq_advance(&ring_, seen);
    // Taken in after the queue has moved on: a completion may queue the
    // file's next step.
    for (unsigned i = 0; i < seen; ++i) complete(came[i].first, came[i].second);
    return !ring_failed_;
  }
}

// Takes in one completion; one that names no request in flight means the
// ring cannot be trusted, and reading ahead gives up.
void UringReadAhead::complete(std::uint64_t data, int result) {
  const auto step = static_cast<Step>(data & kStepBits);
  if (step == Step::kCancel) return;
  const auto address = static_cast<std::uintptr_t>(data & ~kStepBits);
  const auto first = reinterpret_cast<std::uintptr_t>(entries_->data());
  const std::uintptr_t offset = address - first;
  if (address < first || offset % sizeof(Entry) != 0 || offset / sizeof(Entry) >= widest_window_ ||
      step > Step::kClose) {
    fail();
    return;
  }
  Entry& entry = (*entries_)[offset / sizeof(Entry)];
  if (entry.waiting == 0 || in_flight_ == 0) {
    fail();
    return;
  }
  --entry.waiting;
  --in_flight_;
  switch (step) {
    case Step::kOpen:
      if (result >= 0) {
        entry.descriptor = result;
        learn_status(entry);
      }
      decide(entry);
      return;
    case Step::kRead:
      if (entry.regular_size && result > static_cast<int>(*entry.regular_size) + 1) fail();
      entry.read_result = result;
      close_file(entry);
      return;
    case Step::kClose:
      // A close called off leaves the descriptor open; one the kernel did
      // not know was not the ring's to close.
      if (result == -ECANCELED) {
        ::close(entry.descriptor);
      } else if (result < 0) {
        fail();
      }
      entry.descriptor = -1;
      return;
    case Step::kCancel: return;
  }
}

void UringReadAhead::call_off(std::uint64_t key, int flags) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) return;
  io_uring_prep_cancel64(sqe, key, flags);
  io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(Step::kCancel));
}

}  // namespace

std::unique_ptr<ReadAhead> start_read_ahead(const CollectedFiles& files,
                                            const platform::FileIdentity& bundle) {
  // A handful of files is read at each one's turn, at no cost of setting
  // anything up.
  if (files.size() < kNarrowWindowFiles) return nullptr;
  auto read_ahead = std::make_unique<UringReadAhead>(files, bundle);
  // Where the ring or one of its operations is missing (an old kernel, a
  // sandbox that refuses the calls), every file is read at its turn.
  if (!read_ahead->start()) return nullptr;
  return read_ahead;
}

}  // namespace collect
