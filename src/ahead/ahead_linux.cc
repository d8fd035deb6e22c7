// What working ahead asks of Linux: the mount table for whether a tree is
// on a local disk or in memory, openat2 for opening beneath the walk's
// root, and threads on stacks of their own.

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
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
#include <semaphore>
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

// The descriptors the process holds, by number in their order: no more
// than one past `most`.
std::vector<int> open_descriptors(std::size_t most = SIZE_MAX) {
  std::vector<int> numbers;
  if (const OwnedListing listing{opendir("/proc/self/fd")}) {
    for (const dirent* entry;
         numbers.size() <= most && (entry = readdir(listing.get())) != nullptr;) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd != dirfd(listing.get())) numbers.push_back(fd);
    }
  }
  return numbers;
}

// Whether a copy of the open descriptor `fd`, described as `description`,
// closed in another table, asks nothing of a file system: a pipe, a
// socket or an object of the kernel's, a terminal or a memory device, or
// a file in a local disk's or memory's file system (`table` is the mount
// table). A user-space or network file system is asked to flush at every
// close; the status of its file is not read, since that too asks it.
bool copy_asks_nothing(int fd, const std::string& description, std::string_view table) {
  const std::optional<std::string> mount_id = mount_id_in(description);
  if (!mount_id) return false;
  const std::optional<Mount> mount = mount_in(table, *mount_id);
  if (!mount) {
    // Mounts of the kernel's own are in no table.
    char target[64];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0) return false;
    const std::string_view name(target, static_cast<std::size_t>(length));
    return name.starts_with("pipe:[") || name.starts_with("socket:[") ||
           name.starts_with("anon_inode:");
  }
  if (is_local_type(mount->type)) return true;
  if (mount->type != "devtmpfs" && mount->type != "devpts") return false;
  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISBLK(status.st_mode)) return false;
  if (!S_ISCHR(status.st_mode)) return true;
  const unsigned number = major(status.st_rdev);
  return number == 1 || number == 4 || number == 5 || (number >= 136 && number <= 143);
}

// Whether threads may have tables of descriptors of their own: a new
// table is a copy of the process's, closed again, so no descriptor's copy
// may ask a file system anything when it is closed; and no descriptor may
// hold a record lock, which a close of its file in the process's table
// lets go (a reader's close in its own lets go nothing). A process with
// more than a few descriptors is not looked at further: the descriptors
// come in their order.
bool tables_of_their_own_ask_nothing(std::string_view table) {
  constexpr std::size_t kMostLookedAt = 80;
  try {
    const std::vector<int> open = open_descriptors(kMostLookedAt);
    if (table.empty() || open.empty() || open.size() > kMostLookedAt) return false;
    for (const int fd : open) {
      // A description that cannot be read may hide a lock.
      const std::string description = description_of(fd);
      if (description.empty() || description.find("\nlock:") != std::string::npos ||
          !copy_asks_nothing(fd, description, table)) {
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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
  std::string mounts;             // the mount table it was found local by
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
  std::string table = text_of("/proc/self/mountinfo");
  if (!mount || !is_local_mount(table, *mount)) return std::nullopt;
  // A kernel without openat2 offers no way to open beneath the root.
  if (const platform::File probe(open_at2(fd, ".", O_PATH)); !probe.is_open()) return std::nullopt;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const std::size_t open_now = open_descriptors().size();
  if (open_now == 0 || limit.rlim_cur <= open_now) return std::nullopt;
  return LocalTree{std::move(root),
                   *mount,
                   std::move(table),
                   open_now,
                   static_cast<std::size_t>(limit.rlim_cur - open_now),
                   processors_to_spare()};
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
    // The thread's own table holds the handle, which may not be the
    // process's.
    char reopen[40];
    std::snprintf(reopen, sizeof reopen, "/proc/thread-self/fd/%d", descriptor(found));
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
  bool start(Threads& threads, unsigned count, void (*run)(void*), void* argument) override {
    return threads.start(count, run, argument, &tree_.root, &tree_.mounts);
  }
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

// The thread sanitizer keeps one table of descriptors for the process: it
// would take one number in two tables for one descriptor shared.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTablesOfTheirOwn = false;
#elif defined(__has_feature)
constexpr bool kTablesOfTheirOwn = !__has_feature(thread_sanitizer);
#else
constexpr bool kTablesOfTheirOwn = true;
#endif

struct Start {
  void (*run)(void*);
  void* argument;
  int kept;
  // The handle `kept` as the thread that starts the others holds it, by
  // the numbers the mounted /proc gives: none where it gives none.
  std::array<char, 64> kept_link;
  std::string_view mounts;  // the mount table `kept` was found local by
};

// The starting thread's `kept`, as a link of /proc that leads to it.
std::array<char, 64> link_to(int kept) {
  std::array<char, 64> link{};
  char self[32];
  const ssize_t length = readlink("/proc/thread-self", self, sizeof self - 1);
  if (length <= 0) return link;
  self[length] = '\0';
  std::snprintf(link.data(), link.size(), "/proc/%s/fd/%d", self, kept);
  return link;
}

// Gives the thread a table of descriptors of its own: every open and close
// takes a lock on the table, which the writer's would wait for, and a read
// through a table no other thread shares counts no reference. The table
// the thread had is copied and the copies closed; it then holds only
// `kept`, at the same number, and the null device as the standard
// streams. Where the system gives no table, the thread shares the one it
// had; false where the new table cannot have `kept`.
bool own_descriptor_table(const Start& what) {
  if (what.kept_link[0] == '\0') return true;
  if (syscall(SYS_close_range, 0U, ~0U, CLOSE_RANGE_UNSHARE) != 0) return true;
  for (int stream = 0; stream < 3; ++stream) open("/dev/null", O_RDWR | O_CLOEXEC);
  platform::File found(open(what.kept_link.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!found.is_open()) return false;
  // Opened at the number it is kept at, it stays there for good.
  if (descriptor(found) == what.kept) return found.release() >= 0;
  return dup3(descriptor(found), what.kept, O_CLOEXEC) == what.kept;
}

void* run_thread(void* start) {
  const Start& what = *static_cast<const Start*>(start);
  if (own_descriptor_table(what)) what.run(what.argument);
  return nullptr;
}

}  // namespace

struct Threads::State {
  Start start{};
  platform::MappedMemory stacks;
  std::array<pthread_t, kMostThreads> threads{};
  unsigned wanted = 0;
  // Released once the first thread no longer shares the starter's table.
  std::binary_semaphore first_has_its_table{0};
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

// The first thread starts the others: a thread just started often runs on
// the processor of the one that started it, and the caller's is the
// writer's. While the starter waits, it alone looks at the descriptors the
// process holds and copies them, where that asks nothing; the others copy
// the first's table, or share the process's with it.
void* run_first_thread(void* pool) {
  Threads::State& state = *static_cast<Threads::State*>(pool);
  if (state.start.kept_link[0] != '\0' && !tables_of_their_own_ask_nothing(state.start.mounts)) {
    state.start.kept_link[0] = '\0';
  }
  const bool can_run = own_descriptor_table(state.start);
  state.first_has_its_table.release();
  if (!can_run) return nullptr;
  for (unsigned at = 1; at < state.wanted && start_thread(state, at, run_thread, &state.start);
       ++at) {
    ++state.others_started;
  }
  state.start.run(state.start.argument);
  return nullptr;
}

}  // namespace

Threads::Threads() : state_(std::make_unique<State>()) {}

Threads::~Threads() { join(); }

bool Threads::start(unsigned count, void (*run)(void*), void* argument, const platform::File* kept,
                    const std::string* mounts) {
  State& state = *state_;
  count = std::min(count, kMostThreads);
  if (count == 0) return false;
  // A thread's first allocation would make the C library a pool of its
  // own, whose address space is never given back, so that a run that later
  // needs memory whole would find less than plain reads do: every thread
  // allocates from the process's one pool.
  mallopt(M_ARENA_MAX, 1);
  state.start = {run,
                 argument,
                 kept != nullptr ? descriptor(*kept) : -1,
                 {},
                 mounts != nullptr ? std::string_view(*mounts) : std::string_view()};
  if (kTablesOfTheirOwn && kept != nullptr) state.start.kept_link = link_to(descriptor(*kept));
  const bool waits_for_the_first = state.start.kept_link[0] != '\0';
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
  if (!state.first_started) {
    join();
    return false;
  }
  // Until the first thread has copied the table, whatever the starter
  // opens would be copied with it.
  if (waits_for_the_first) state.first_has_its_table.acquire();
  return true;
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
