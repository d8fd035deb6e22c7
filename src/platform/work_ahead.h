#pragma once

// Linux only: what the speed-ups that work ahead of the walk and the
// writer ask of the system before they start.

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>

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

}  // namespace collect::platform
