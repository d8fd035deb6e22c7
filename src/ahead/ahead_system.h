#pragma once

// What working ahead asks of the system, in one file per system
// (ahead_linux.cc, ahead_win32.cc). Each kind of work ahead starts from an
// offer, which a system makes only where it has a sound way to do that
// work beneath the walk's root; with none, the work is done at its turn.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/failure.h"
#include "files/collected_files.h"
#include "platform/platform.h"

namespace collect::ahead {

/// Threads running one function, which none of them outlives the run with:
/// they are joined, and what they ran on is given back, before the run
/// goes on.
class Threads {
 public:
  struct State;

  Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  ~Threads();  // joins

  /// Starts as many threads as the system gives, up to `count`, each
  /// running `run(argument)`; whether any started. The first starts the
  /// others, so the caller pays for one. Called once.
  bool start(unsigned count, void (*run)(void*), void* argument);

  /// Waits for every thread started and gives back what they ran on.
  void join();

 private:
  std::unique_ptr<State> state_;
};

/// What a reader's open of a collected file ahead of its turn came to.
enum class Opening : std::uint8_t {
  kOpened,  // a regular file, opened as its turn opens it
  kAtTurn,  // left to its turn, which opens it again and has its own answer
  kStop,    // refused for want of descriptors or memory: reading ahead stops
  kFailed,  // an answer that changed the file (a lease broken): its outcome
};

struct Opened {
  Opening opening = Opening::kAtTurn;
  platform::InputFile input;         // where kOpened
  std::optional<IoFailure> failure;  // where kFailed
};

/// One reader's way to the files, made and used on its thread alone.
class FileOpener {
 public:
  virtual ~FileOpener() = default;

  /// Opens `file` of `files` ahead of its turn, as its turn opens it.
  virtual Opened open(const CollectedFiles& files, const CollectedFile& file) = 0;

  /// Whether the start of the opened file's data is not in memory, so that
  /// reading it waits for a disk; false where that cannot be told. Nothing
  /// of the file is read.
  virtual bool waits_for_a_disk(const platform::InputFile& input) = 0;
};

/// What the system offers for reading the files beneath the walk's root
/// ahead of their turn.
class ReadOffer {
 public:
  virtual ~ReadOffer() = default;

  /// How many more descriptors the process may open.
  virtual std::size_t spare_descriptors() const = 0;
  /// How many processors it may have now: those it may run on (affinity, a
  /// quota), less those other work keeps busy where that can be told; at
  /// least one.
  virtual unsigned processors() const = 0;
  /// Makes room for `count` more descriptors while the process has one
  /// thread.
  virtual void reserve_descriptors(std::size_t count) = 0;
  /// A reader's way to the files; may run out of memory.
  virtual std::unique_ptr<FileOpener> opener() const = 0;
};

/// The offer for the files of `files` beneath its directory `root`: none
/// where there is no sound way to read them ahead, which includes every
/// tree not on a local disk or in memory. Whether it is is learnt without
/// a request to the tree's file system: a network or user-space one may
/// never answer, where the run, failing first, would not have asked it.
std::unique_ptr<ReadOffer> read_offer_for(const CollectedFiles& files, DirectoryId root);

/// What the system offers for listing directories ahead of the walk,
/// beneath the walk's root, by their handles.
class ListOffer {
 public:
  virtual ~ListOffer() = default;

  virtual std::size_t spare_descriptors() const = 0;
  virtual unsigned processors() const = 0;
  virtual void reserve_descriptors(std::size_t count) = 0;

  /// Whether `failure` is one for want of descriptors or memory, which
  /// listing ahead may have caused by holding them.
  virtual bool for_want_of_room(const IoFailure& failure) const = 0;

  /// Whether `failure`, of the walk's opening the entry `name` of `parent`
  /// as a directory, may be the process's want of descriptors or memory
  /// rather than a file system's answer: for want of them, where `parent`
  /// lies on the root's mount and `name` leads nowhere off it. Nothing is
  /// asked of any other file system.
  virtual bool may_be_want_of_room(const platform::Directory& parent, ZStringView name,
                                   const IoFailure& failure) const = 0;

  /// Opens the subdirectory `name` of `directory` for listing it, by no
  /// link and across no mount. None for anything else and for any failure
  /// but one: a failure for want of descriptors or memory comes back as
  /// such, and listing ahead stops there.
  virtual Result<std::optional<platform::File>> open_to_list(const platform::File& directory,
                                                             ZStringView name) const = 0;

  /// A second handle for what `file` holds open; none and failures as
  /// `open_to_list`.
  virtual Result<std::optional<platform::File>> duplicate(const platform::File& file) const = 0;
};

/// The offer for listing ahead beneath the walk's root at `root_path`;
/// none as for `read_offer_for`, and where the system lists no directory
/// by its handle.
std::unique_ptr<ListOffer> list_offer_for(const std::string& root_path);

}  // namespace collect::ahead
