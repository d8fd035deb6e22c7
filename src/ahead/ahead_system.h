#pragma once

// What working ahead asks of the system, in one file per system
// (ahead_linux.cc, ahead_none.cc): where it may read, with how many
// threads and descriptors, and how it opens a file ahead of its turn.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "platform/platform.h"

namespace collect::ahead {

/// What the system offers for reading the files beneath one directory
/// ahead of their turn.
struct Offer {
  platform::File root;            // the directory, opened again
  std::string mount;              // the mount it lies on, as the kernel names it
  std::string mounts;             // the mount table it was found local by
  std::size_t open_descriptors;   // how many the process had open
  std::size_t spare_descriptors;  // how many more it may open
  // How many processors it may have now: those it may run on (affinity, a
  // cgroup's quota), less those other work keeps busy; at least one.
  unsigned processors;
};

/// The offer for the tree at `root_path`, the walk's root: none where there
/// is no sound way to read ahead here, which includes every directory whose
/// file system is not a local disk's or memory's by the mount table (the
/// file system itself is asked nothing: a network or user-space one may
/// never answer, where the run, failing first, would not have asked it).
std::optional<Offer> offer_for(const std::string& root_path);

/// Whether `failure` is one for want of descriptors or memory, which work
/// ahead may have caused by holding them.
bool for_want_of_room(const IoFailure& failure);

/// Whether `failure`, of opening the entry `name` of `parent` as a
/// directory, may be the process's want of descriptors or memory rather
/// than a file system's answer: for want of them, where `parent` lies on
/// the mount `mount` (an offer's, so a local disk's or memory's) and `name`
/// leads nowhere off it. Nothing is asked of any other file system.
bool may_be_want_of_room(const platform::Directory& parent, ZStringView name,
                         const IoFailure& failure, const std::string& mount);

/// Grows the process's table of descriptors to hold `count` more than were
/// open when `offer` was made, within its limit, while the process has one
/// thread: grown with threads running, it waits for every processor to
/// pass through the kernel.
void grow_descriptor_table(const Offer& offer, std::size_t count);

/// A handle that opens nothing for the directory at `relative` beneath
/// `root` (the root itself when empty), by no link and across no mount,
/// where it is still the directory `walked` the walk saw. None for anything
/// else, and for any failure but one: a failure for want of descriptors or
/// memory comes back as such, and reading ahead stops there.
Result<std::optional<platform::File>> open_directory_beneath(const platform::File& root,
                                                             const std::string& relative,
                                                             const platform::FileIdentity& walked);

/// Opens the subdirectory `name` of `directory` for listing it, by no link
/// and across no mount. None and failures as `open_directory_beneath`.
Result<std::optional<platform::File>> open_directory_to_list(const platform::File& directory,
                                                             ZStringView name);

/// A second handle for what `file` holds open. None and failures as
/// `open_directory_beneath`.
Result<std::optional<platform::File>> duplicate(const platform::File& file);

/// Opens the entry `name` of `directory` (a handle from
/// `open_directory_beneath`) for reading ahead: found first by a handle
/// that opens nothing, by no link and across no mount, and only where that
/// handle shows a regular file is that same file opened, as a read at its
/// turn opens it (without waiting for a writer or a device). None and
/// failures as `open_directory_beneath`, and one more: an open that broke a
/// lease on the file and was told to try again comes back with that
/// failure, the file's own outcome, which its turn is given in its place.
Result<std::optional<platform::InputFile>> open_beneath(const platform::File& directory,
                                                        ZStringView name);

/// Whether the start of the open regular file's data is not in memory, so
/// that reading it waits for a disk; false where that cannot be told.
/// Nothing of the file is read.
bool waits_for_a_disk(const platform::InputFile& input);

/// Threads running one function, on stacks that are given back when they
/// are joined, so that no memory pool of the process outlives them.
class Threads {
 public:
  struct State;

  Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads();  // joins

  /// Starts as many threads as the system gives, up to `count`, each
  /// running `run(argument)`; whether any started. The first starts the
  /// others, so the caller pays for one. With `kept` (a handle an offer
  /// gave, whose mount table is `mounts`), each has a table of descriptors
  /// of its own where that asks no file system anything, holding only the
  /// standard streams and `kept`: what a thread opens is not the
  /// process's, nor the other way round. Without, they share the
  /// process's. Called once.
  bool start(unsigned count, void (*run)(void*), void* argument, const platform::File* kept,
             std::string_view mounts = {});

  /// Waits for every thread started and gives back their stacks.
  void join();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace collect::ahead
