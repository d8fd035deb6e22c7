// What working ahead asks of Linux: the mount table for whether a tree is
// on a local disk or in memory, openat2 for opening beneath the walk's
// root, and threads on stacks of their own.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "ahead/ahead_system.h"
#include "platform/posix_retry.h"

namespace collect::ahead {
namespace {

int descriptor(const platform::File& file) { return static_cast<int>(file.native()); }

// A listing of the C library's, closed on every way out.
struct ListingCloser {
  void operator()(DIR* listing) const { closedir(listing); }
};
using OwnedListing = std::unique_ptr<DIR, ListingCloser>;

bool want_of_room(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Beneath `directory`, on its mount and by no link of any kind, where the
// handle that opens nothing is of a link itself; or as `resolve` says,
// following links.
constexpr std::uint64_t kBeneathByNoLink =
    RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int open_at2(int directory, const char* path, std::uint64_t flags,
             std::uint64_t resolve = kBeneathByNoLink) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | (resolve == kBeneathByNoLink ? O_NOFOLLOW : 0);
  how.resolve = resolve;
  return static_cast<int>(platform::retry_on_interrupt(
      [&] { return syscall(SYS_openat2, directory, path, &how, sizeof how); }));
}

// What a file of the kernel's holds, read with plain calls: a stream
// library sets itself up for longer than a small tree takes to collect.
std::string text_of(const char* path) {
  std::string text;
  const int fd = platform::retry_on_interrupt([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return text;
  const platform::File file(fd);
  char chunk[4096];
  for (;;) {
    const ssize_t got = platform::retry_on_interrupt([&] { return read(fd, chunk, sizeof chunk); });
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// The words of a line, as spaces part them.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    words.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return words;
}

// What the kernel keeps for the open descriptor `fd`: its mount, its
// flags, the locks taken through it. Nothing is asked of the file system.
std::string description_of(int fd) {
  return text_of(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
}

// The mount a description names.
std::optional<std::string> mount_id_in(const std::string& description) {
  const std::size_t at = description.find("\nmnt_id:");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = description.find_first_not_of(" \t", at + 8);
  const std::size_t end = description.find('\n', start);
  if (start == std::string::npos) return std::nullopt;
  return description.substr(start, end - start);
}

// A mount as the mount table shows it.
struct Mount {
  std::string_view numbers;  // of its device, "major:minor"
  std::string_view type;
  std::string_view source;
};

std::optional<Mount> mount_in(std::string_view table, std::string_view mount_id) {
  // Each line starts with its mount's number: only that line is read.
  std::size_t at = 0;
  while (at < table.size() && !(table.substr(at).starts_with(mount_id) &&
                                table.substr(at + mount_id.size()).starts_with(' '))) {
    at = table.find('\n', at);
    at = at == std::string_view::npos ? table.size() : at + 1;
  }
  if (at >= table.size()) return std::nullopt;
  const std::string_view line = table.substr(at, table.find('\n', at) - at);
  const std::vector<std::string_view> fields = words_of(line);
  const std::size_t dash = line.find(" - ");
  if (fields.size() < 3 || dash == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> after = words_of(line.substr(dash + 3));
  if (after.size() < 2) return std::nullopt;
  return Mount{fields[2], after[0], after[1]};
}

// The file systems of a local disk or of memory, whose files need nothing
// but the kernel to be opened, listed and closed.
bool is_local_type(std::string_view type) {
  return type == "tmpfs" || type == "ext4" || type == "ext3" || type == "ext2" || type == "xfs" ||
         type == "btrfs" || type == "f2fs";
}

// A block device backed by hardware, or made only of such devices (a
// partition, an encrypted or mirrored volume): a read of it always ends.
// A loop device, a network block device and the like are none.
bool is_hardware_block_device(unsigned major_number, unsigned minor_number, int depth = 0) {
  if (depth > 8) return false;
  const std::string device =
      "/sys/dev/block/" + std::to_string(major_number) + ":" + std::to_string(minor_number);
  // The device's link leads into the tree of devices: under "virtual"
  // for one no hardware is behind by itself.
  char target[4096];
  const ssize_t length = readlink(device.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return false;
  const std::string_view link(target, static_cast<std::size_t>(length));
  if (link.find("/devices/") == std::string_view::npos) return false;
  if (link.find("/devices/virtual/") == std::string_view::npos) return true;
  // A virtual device is as sound as the devices it is made of.
  const std::string slaves = device + "/slaves";
  const OwnedListing listing(opendir(slaves.c_str()));
  if (listing == nullptr) return false;
  bool any = false, all = true;
  for (const dirent* entry; all && (entry = readdir(listing.get())) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    unsigned part_major = 0, part_minor = 0;
    const std::string numbers = text_of((slaves + "/" + entry->d_name + "/dev").c_str());
    all = std::sscanf(numbers.c_str(), "%u:%u", &part_major, &part_minor) == 2 &&
          is_hardware_block_device(part_major, part_minor, depth + 1);
    any = true;
  }
  return any && all;
}

// Whether the mount `mount_id` is of a local disk's file system or of
// memory, by the mount table `table` alone.
bool is_local_mount(std::string_view table, const std::string& mount_id) {
  const std::optional<Mount> mount = mount_in(table, mount_id);
  if (!mount || !is_local_type(mount->type)) return false;
  if (mount->type == "tmpfs") return true;
  // The device the mount itself names; btrfs names one of its own, and
  // only then does the source's path say which disk is behind it.
  unsigned major_number = 0, minor_number = 0;
  const std::string numbers(mount->numbers);
  if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return false;
  if (major_number != 0) return is_hardware_block_device(major_number, minor_number);
  if (mount->type != "btrfs") return false;
  struct stat device;
  const std::string source(mount->source);
  if (stat(source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) return false;
  return is_hardware_block_device(major(device.st_rdev), minor(device.st_rdev));
}

// How many descriptors the process holds.
std::size_t open_descriptors() {
  std::size_t count = 0;
  if (const OwnedListing listing{opendir("/proc/self/fd")}) {
    for (const dirent* entry; (entry = readdir(listing.get())) != nullptr;) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing.get())) ++count;
    }
  }
  return count;
}

// The processors a cgroup's quota of time gives on the way from the
// process's cgroup up to the root (cgroup v2's cpu.max, "quota period" or
// "max period"), rounded up; none where no quota holds.
std::optional<unsigned> processors_of_quota() {
  const std::string membership = text_of("/proc/self/cgroup");
  const std::size_t path_at = membership.find("0::/");
  if (path_at == std::string::npos) return std::nullopt;
  std::string path = membership.substr(path_at + 3);
  path = path.substr(0, path.find('\n'));
  std::optional<unsigned> most;
  for (;;) {
    const std::string limit = text_of(("/sys/fs/cgroup" + path + "/cpu.max").c_str());
    unsigned long long quota = 0;
    unsigned long long period = 0;
    if (std::sscanf(limit.c_str(), "%llu %llu", &quota, &period) == 2 && period > 0) {
      const auto processors = static_cast<unsigned>(std::max(1ULL, (quota + period - 1) / period));
      most = std::min(most.value_or(processors), processors);
    }
    if (path.size() <= 1) return most;
    path.erase(std::max<std::size_t>(path.rfind('/'), 1));
  }
}

// How many processors the process may have now: those it may run on,
// within its cgroup's quota, less those that other threads ready to run
// keep busy (the kernel's count of them at this moment, this thread
// aside), at least one.
unsigned processors_to_spare() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned processors =
      sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  if (const std::optional<unsigned> quota = processors_of_quota()) {
    processors = std::min(processors, *quota);
  }
  // The fourth field of the load line: threads ready to run, out of all.
  const std::string load = text_of("/proc/loadavg");
  double averages[3];
  unsigned ready = 0;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0 && std::sscanf(load.c_str(), "%lf %lf %lf %u/", &averages[0], &averages[1],
                                &averages[2], &ready) == 4) {
    const unsigned others = ready > 0 ? ready - 1 : 0;
    const auto idle =
        static_cast<unsigned>(online) > others ? static_cast<unsigned>(online) - others : 0;
    processors = std::min(processors, idle);
  }
  return std::max(processors, 1u);
}

// A tree on a local disk or in memory, by the mount table, beneath a
// kernel with openat2, with descriptors to spare.
struct LocalTree {
  platform::File root;            // the directory, opened again
  std::string mount;              // the mount it lies on, as the kernel names it
  std::size_t open_descriptors;   // how many the process had open
  std::size_t spare_descriptors;  // how many more it may open
  unsigned processors;
};

std::optional<LocalTree> local_tree(const std::string& root_path) {
  const int fd = platform::retry_on_interrupt(
      [&] { return open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  platform::File root(fd);
  const std::optional<std::string> mount = mount_id_in(description_of(fd));
  const std::string table = text_of("/proc/self/mountinfo");
  if (!mount || !is_local_mount(table, *mount)) return std::nullopt;
  // A kernel without openat2 offers no way to open beneath the root.
  if (const platform::File probe(open_at2(fd, ".", O_PATH)); !probe.is_open()) return std::nullopt;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const std::size_t open_now = open_descriptors();
  if (open_now == 0 || limit.rlim_cur <= open_now) return std::nullopt;
  return LocalTree{std::move(root), *mount, open_now,
                   static_cast<std::size_t>(limit.rlim_cur - open_now), processors_to_spare()};
}

// Grows the process's table of descriptors to hold `count` more than were
// open when `tree` was found, within its limit, while the process has one
// thread: grown with threads running, it waits for every processor to
// pass through the kernel.
void grow_descriptor_table(const LocalTree& tree, std::size_t count) {
  const std::size_t highest =
      std::min(tree.open_descriptors + count, tree.open_descriptors + tree.spare_descriptors - 1);
  // A handle that opens nothing is placed there and closed: closing a copy
  // of a stream, which may be on a user-space file system, would ask it to
  // flush.
  const platform::File nothing(open_at2(AT_FDCWD, "/", O_PATH, 0));
  if (!nothing.is_open()) return;
  const platform::File placed(
      fcntl(descriptor(nothing), F_DUPFD_CLOEXEC, static_cast<int>(highest)));
}

bool is_for_want_of_room(const IoFailure& failure) {
  return failure.form() == IoFailure::Form::kOs && want_of_room(failure.code());
}

template <class T>
Result<std::optional<T>> refused(int error) {
  if (want_of_room(error)) return IoFailure::os(error);
  return std::optional<T>();
}

Opened at_turn_or_stop(int error) {
  return {want_of_room(error) ? Opening::kStop : Opening::kAtTurn, {}, std::nullopt};
}

// The directory a reader is in: a handle for it, checked to be the one the
// walk saw, or none where it is not to be read from.
struct ReaderDirectory {
  std::optional<DirectoryId> id;
  platform::File handle;
};

// A reader's way to the files: each directory opened beneath the root, or
// beneath the reader's last directory where it lies below that one, by no
// link and across no mount, and kept where it is still the directory the
// walk saw; each file found there by a handle that opens nothing, and
// opened through that handle only where it shows a regular file.
class BeneathTheRoot final : public FileOpener {
 public:
  BeneathTheRoot(const platform::File& root, DirectoryId root_id)
      : root_(root), root_id_(root_id) {}

  Opened open(const CollectedFiles& files, const CollectedFile& file) override {
    if (file.is_link) return {};
    if (std::optional<Opened> refused = enter(files, file.directory)) return std::move(*refused);
    return open_file(file.name);
  }

  bool waits_for_a_disk(const platform::InputFile& input) override {
    if (!input.size || *input.size == 0) return false;
    char byte;
    iovec one{&byte, 1};
    return preadv2(descriptor(input.file), &one, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
  }

 private:
  // The path of `directory` beneath `above` (itself, or a directory the way
  // from the root to it passes), where no link leads to it from there.
  bool path_beneath(const CollectedFiles& files, DirectoryId above, DirectoryId directory) {
    relative_.clear();
    const std::size_t top = files.depth(above);
    if (files.depth(directory) < top) return false;
    while (files.depth(directory) > top) {
      if (files.through_link(directory)) return false;
      platform::join_path(files.name(directory), relative_, joined_);
      relative_.swap(joined_);
      directory = *files.parent(directory);
    }
    return directory == above;
  }

  // Brings the reader to `directory`; none where it is there, else what
  // its file comes to.
  std::optional<Opened> enter(const CollectedFiles& files, DirectoryId directory) {
    if (in_.id == directory) {
      if (in_.handle.is_open()) return std::nullopt;
      return Opened{};
    }
    ReaderDirectory from = std::exchange(in_, {directory, platform::File()});
    const std::optional<platform::FileIdentity> walked = files.identity(directory);
    if (!walked) return Opened{};
    const platform::File* base = &root_;
    if (from.handle.is_open() && path_beneath(files, *from.id, directory)) {
      base = &from.handle;
    } else if (!path_beneath(files, root_id_, directory)) {
      return Opened{};
    }
    platform::File handle(open_at2(descriptor(*base), relative_.empty() ? "." : relative_.c_str(),
                                   O_PATH | O_DIRECTORY));
    if (!handle.is_open()) return at_turn_or_stop(errno);
    struct stat status;
    if (fstat(descriptor(handle), &status) != 0) return at_turn_or_stop(errno);
    // A directory renamed or replaced since the walk is left to the writer,
    // whose chain holds the one it came to.
    if (static_cast<std::uint64_t>(status.st_dev) != walked->volume ||
        static_cast<std::uint64_t>(status.st_ino) != walked->index) {
      return Opened{};
    }
    in_.handle = std::move(handle);
    return std::nullopt;
  }

  Opened open_file(ZStringView name) {
    const platform::File found(open_at2(descriptor(in_.handle), name.c_str(), O_PATH));
    if (!found.is_open()) return at_turn_or_stop(errno);
    struct stat status;
    if (fstat(descriptor(found), &status) != 0) return at_turn_or_stop(errno);
    if (!S_ISREG(status.st_mode)) return {};
    // The very file whose status was read, opened through the handle that
    // found it: a name changed meanwhile cannot put a FIFO or a device here.
    char reopen[40];
    std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", descriptor(found));
    const int fd = platform::retry_on_interrupt(
        [&] { return ::open(reopen, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    // A lease on the file is broken by this very open, which is told to try
    // again: the answer its turn's open would have had, had it come first.
    if (fd < 0 && errno == EAGAIN) return {Opening::kFailed, {}, IoFailure::os(EAGAIN)};
    if (fd < 0) return at_turn_or_stop(errno);
    return {Opening::kOpened,
            platform::InputFile{platform::File(fd),
                                static_cast<std::uint64_t>(status.st_size),
                                {static_cast<std::uint64_t>(status.st_dev),
                                 static_cast<std::uint64_t>(status.st_ino)}},
            std::nullopt};
  }

  const platform::File& root_;
  const DirectoryId root_id_;
  ReaderDirectory in_;
  std::string relative_;
  std::string joined_;
};

class ReadBeneathTheRoot final : public ReadOffer {
 public:
  ReadBeneathTheRoot(LocalTree tree, DirectoryId root_id)
      : tree_(std::move(tree)), root_id_(root_id) {}

  std::size_t spare_descriptors() const override { return tree_.spare_descriptors; }
  unsigned processors() const override { return tree_.processors; }
  void reserve_descriptors(std::size_t count) override { grow_descriptor_table(tree_, count); }
  std::unique_ptr<FileOpener> opener() const override {
    return std::make_unique<BeneathTheRoot>(tree_.root, root_id_);
  }

 private:
  LocalTree tree_;
  DirectoryId root_id_;
};

class ListBeneathTheRoot final : public ListOffer {
 public:
  // The root's handle is let go: the listers open beneath the walk's own
  // directories, and a descriptor held for the whole walk would leave it
  // one fewer than a walk without them.
  explicit ListBeneathTheRoot(LocalTree tree) : tree_(std::move(tree)) {
    tree_.root = platform::File();
  }

  std::size_t spare_descriptors() const override { return tree_.spare_descriptors; }
  unsigned processors() const override { return tree_.processors; }
  void reserve_descriptors(std::size_t count) override { grow_descriptor_table(tree_, count); }
  bool for_want_of_room(const IoFailure& failure) const override {
    return is_for_want_of_room(failure);
  }

  bool may_be_want_of_room(const platform::Directory& parent, ZStringView name,
                           const IoFailure& failure) const override {
    if (!is_for_want_of_room(failure) || !parent.handle().is_open()) return false;
    const std::string description = description_of(descriptor(parent.handle()));
    // Where the process cannot open even that, it has no descriptor to spare.
    if (description.empty()) return want_of_room(errno);
    if (mount_id_in(description) != tree_.mount) return false;
    // A handle that opens nothing, found without leaving the parent's mount.
    const platform::File found(
        open_at2(descriptor(parent.handle()), name.c_str(), O_PATH, RESOLVE_NO_XDEV));
    return found.is_open() || want_of_room(errno);
  }

  Result<std::optional<platform::File>> open_to_list(const platform::File& directory,
                                                     ZStringView name) const override {
    platform::File handle(open_at2(descriptor(directory), name.c_str(), O_RDONLY | O_DIRECTORY));
    if (!handle.is_open()) return refused<platform::File>(errno);
    return std::optional<platform::File>(std::move(handle));
  }

  Result<std::optional<platform::File>> duplicate(const platform::File& file) const override {
    platform::File copy(fcntl(descriptor(file), F_DUPFD_CLOEXEC, 0));
    if (!copy.is_open()) return refused<platform::File>(errno);
    return std::optional<platform::File>(std::move(copy));
  }

 private:
  LocalTree tree_;
};

}  // namespace

std::unique_ptr<ReadOffer> read_offer_for(const CollectedFiles& files, DirectoryId root) {
  std::optional<LocalTree> tree = local_tree(std::string(files.name(root).view()));
  if (!tree) return nullptr;
  return std::make_unique<ReadBeneathTheRoot>(std::move(*tree), root);
}

std::unique_ptr<ListOffer> list_offer_for(const std::string& root_path) {
  std::optional<LocalTree> tree = local_tree(root_path);
  if (!tree) return nullptr;
  return std::make_unique<ListBeneathTheRoot>(std::move(*tree));
}

// ---- Threads ---------------------------------------------------------------------

namespace {

// Room for what a thread of the pool does and for the sanitizers' own
// frames, which the thread sanitizer needs most of.
constexpr std::size_t kStackSize = 1024 * 1024;
constexpr std::size_t kGuardSize = 4096;
constexpr unsigned kMostThreads = 32;

}  // namespace

struct Threads::State {
  void (*run)(void*) = nullptr;
  void* argument = nullptr;
  platform::MappedMemory stacks;
  std::array<pthread_t, kMostThreads> threads{};
  unsigned wanted = 0;
  bool first_started = false;
  unsigned others_started = 0;  // by the first, before it runs
};

namespace {

bool start_thread(Threads::State& state, unsigned at, void* (*body)(void*), void* argument) {
  char* stack = state.stacks.data() + at * kStackSize;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool made =
      pthread_attr_setstack(&attributes, stack + kGuardSize, kStackSize - kGuardSize) == 0 &&
      pthread_create(&state.threads[at], &attributes, body, argument) == 0;
  pthread_attr_destroy(&attributes);
  return made;
}

void* run_thread(void* pool) {
  const Threads::State& state = *static_cast<const Threads::State*>(pool);
  state.run(state.argument);
  return nullptr;
}

// The first thread starts the others: a thread just started often runs on
// the processor of the one that started it, and the caller's is the
// writer's.
void* run_first_thread(void* pool) {
  Threads::State& state = *static_cast<Threads::State*>(pool);
  for (unsigned at = 1; at < state.wanted && start_thread(state, at, run_thread, &state); ++at) {
    ++state.others_started;
  }
  state.run(state.argument);
  return nullptr;
}

}  // namespace

Threads::Threads() : state_(std::make_unique<State>()) {}

Threads::~Threads() { join(); }

bool Threads::start(unsigned count, void (*run)(void*), void* argument) {
  State& state = *state_;
  count = std::min(count, kMostThreads);
  if (count == 0) return false;
  // A thread's first allocation would make the C library a pool of its
  // own, whose address space is never given back, so that a run that later
  // needs memory whole would find less than plain reads do: every thread
  // allocates from the process's one pool.
  mallopt(M_ARENA_MAX, 1);
  state.run = run;
  state.argument = argument;
  state.stacks =
      platform::MappedMemory::map(count * kStackSize, platform::MappedMemory::Use::kStacks);
  if (state.stacks.data() == nullptr) return false;
  // Every guard is placed before the first thread starts: a change to the
  // mappings waits for the threads' page faults.
  for (unsigned at = 0; at < count; ++at) {
    if (mprotect(state.stacks.data() + at * kStackSize, kGuardSize, PROT_NONE) != 0) {
      count = at;
      break;
    }
  }
  state.wanted = count;
  state.first_started = count > 0 && start_thread(state, 0, run_first_thread, &state);
  if (!state.first_started) join();
  return state.first_started;
}

void Threads::join() {
  State& state = *state_;
  if (state.first_started) {
    // Once the first has ended, it has started all the others it could.
    pthread_join(state.threads[0], nullptr);
    for (unsigned at = 1; at <= state.others_started; ++at) {
      pthread_join(state.threads[at], nullptr);
    }
  }
  state.first_started = false;
  state.others_started = 0;
  state.stacks = platform::MappedMemory();
}

}  // namespace collect::ahead
