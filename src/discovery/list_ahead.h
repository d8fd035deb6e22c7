#pragma once

#include <memory>
#include <string>

#include "common/failure.h"
#include "discovery/discovery.h"
#include "platform/platform.h"

namespace collect {

/// Directories of a tree listed ahead of the walk by threads of their own,
/// so that the walk, which lists each directory at its turn all the same,
/// finds what it asks for already in memory; the regular files they find
/// with a listed extension are brought into memory too, a bounded number
/// of bytes in all, for the reads that follow the walk. It only reads, and
/// only once the walk is seen to wait for a disk: what the walk sees and
/// does is unchanged. While it runs it holds descriptors and memory of the
/// process's own, so a walk that fails for want of those beside it is
/// walked again without it. Destroying it waits for its threads and gives
/// back all it took. Made by `list_ahead_of` alone.
class ListAhead {
 public:
  struct State;
  explicit ListAhead(std::unique_ptr<State> state);
  ListAhead(const ListAhead&) = delete;
  ListAhead& operator=(const ListAhead&) = delete;
  ~ListAhead();

  /// Told of each directory the walk has opened and begun to list.
  void opened_directory();

  /// Whether the walk was seen to wait for a disk, so that the listers
  /// started or were asked to.
  bool saw_a_disk() const;

  /// Whether `failure` may come of what listing ahead holds (descriptors,
  /// memory) rather than of the tree.
  bool could_have_caused(const IoFailure& failure) const;

 private:
  std::unique_ptr<State> state_;
};

/// Listing ahead for the walk of the tree whose root the walk has open as
/// `root`, collecting the files with `extensions`; both stay as they are
/// while the walk runs. None where the system offers no such way.
std::unique_ptr<ListAhead> list_ahead_of(const platform::Directory& root,
                                         const ExtensionList& extensions);

}  // namespace collect
