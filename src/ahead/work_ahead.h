#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "ahead/list_ahead.h"
#include "files/collected_files.h"
#include "platform/platform.h"

namespace collect {

/// A collected file as it was read ahead of its turn: all of it, exactly
/// the size the status of the opened regular file gave, and whether it is
/// valid UTF-8.
struct FileReadAhead {
  std::string_view contents;
  bool is_text = false;
  /// The file's open ahead was given an answer that changed the file's
  /// state (it broke a lease), which the file's turn is given in its place.
  std::optional<IoFailure> failure;
};

/// The one place where work is done ahead of its turn. Threads of its own
/// open, read and check the collected files ahead of the writer, in list
/// order, within a fixed number of files and bytes, into buffers they
/// reuse. A file it cannot show whole by the rule a read at its turn
/// follows (not a regular file by the status of the opened file, larger
/// than its buffers, changed or failing while read, the bundle itself), a
/// file no thread has come to yet, and every file after a failure for want
/// of descriptors or memory is left to be read at its turn, so that what
/// the run shows and does is what reading each file at its turn gives.
/// Where the system offers no sound way, where the list is too short to
/// pay for threads, or where no thread starts, it does nothing. Destroying
/// it waits for the few reads in flight and gives back all it took.
class WorkAhead {
 public:
  WorkAhead();
  /// Plans its readers for `processors` to spare, in place of what the
  /// system says of its processors when reading starts: for tests, whose
  /// machine may be busy or small.
  explicit WorkAhead(unsigned processors);
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;
  ~WorkAhead();

  /// The walk's root, opened as `root`, listed: as `platform::list` lists
  /// it, or whole where directories are listed ahead beneath it.
  Result<ahead::Entered> enter_root(platform::Directory root);

  /// The walk's subdirectory `entry` of `parent`, which is at `place`,
  /// `depth` levels below the root: opened as `platform::open_child` opens
  /// it and listed as `platform::list` lists it, or taken as listed ahead.
  Result<ahead::Entered> enter(ahead::ListedPlace& place, const platform::Directory& parent,
                               const platform::ListedEntry& entry, std::size_t depth);

  /// Starts reading `files` (which stay as they are from now on) ahead,
  /// never the file `bundle`; with no bundle identity, nothing is read
  /// ahead. Called once by the run, before the first `take`.
  void start(const CollectedFiles& files, std::optional<platform::FileIdentity> bundle);

  /// File `index` of the list as read ahead, or none: it is to be read at
  /// its turn. Indexes come rising by one from 0. What comes back is held
  /// for the caller, and its slot takes no other file, until
  /// `let_go_taken` or `give_back`.
  std::optional<FileReadAhead> take(std::size_t index);

  /// The caller holds nothing of what it has taken so far.
  void let_go_taken();

  /// The walk has ended: whatever listed directories ahead of it is given
  /// back, before anything else of the run needs the memory.
  void walk_ended();

  /// Stops, and gives back every buffer, thread and descriptor it holds,
  /// for a run that needs the memory; whatever it had read is gone, and
  /// every file from now on is read at its turn (unless `start` comes
  /// after it: a walk that ran out of memory leaves reading ahead to the
  /// writer's own trial). Whether it held any.
  bool give_back();

 private:
  struct State;
  std::unique_ptr<State> state_;
  ahead::ListAhead lists_;
};

}  // namespace collect
