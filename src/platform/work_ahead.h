#pragma once

// Linux only: what the speed-ups that work ahead of the walk and the
// writer ask of the system before they start.

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

namespace collect::platform {

/// Whether the directory or file open as `descriptor` lies on a file system
/// of a local disk or of memory, where an open or a listing always ends.
/// Work done ahead of its turn goes nowhere else: a network or user-space
/// file system may never answer, and the run, failing first, would never
/// have asked it.
inline bool is_local_file_system(int descriptor) {
  struct statfs system;
  if (fstatfs(descriptor, &system) != 0) return false;
  switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

/// How often the calling thread has slept (given up the processor to
/// wait), or none where that cannot be told. A thread whose reads are
/// answered from memory does not sleep.
inline long sleeps_of_this_thread() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nvcsw;
}

namespace detail {

// Beneath the directory, on its file system and by no link: nothing is
// asked of another file system.
inline int open_beneath(int directory, const char* path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, directory, path, &how, sizeof how));
}

inline std::optional<std::uint64_t> regular_size_within(int descriptor, std::uint64_t largest) {
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
      static_cast<std::uint64_t>(status.st_size) > largest) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace detail

/// Has the system read the file at `path`, beneath the directory open as
/// `directory`, into its cache where it is a regular file of 1 to
/// `largest` bytes, and gives its size where it did; nothing of it is read
/// into the program. The file is found first by a handle that opens
/// nothing (a FIFO's writer or a device sees no open), and only a regular
/// file is then opened, as a read at its turn opens it: without waiting
/// for a writer or a device.
inline std::optional<std::uint64_t> read_into_cache(int directory, const char* path,
                                                    std::uint64_t largest) {
  const int found = detail::open_beneath(directory, path, O_PATH);
  if (found < 0) return std::nullopt;
  const bool wanted = detail::regular_size_within(found, largest).has_value();
  close(found);
  if (!wanted) return std::nullopt;
  const int file = detail::open_beneath(directory, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (file < 0) return std::nullopt;
  const std::optional<std::uint64_t> size = detail::regular_size_within(file, largest);
  if (size) (void)readahead(file, 0, static_cast<std::size_t>(*size));
  close(file);
  return size;
}

}  // namespace collect::platform
