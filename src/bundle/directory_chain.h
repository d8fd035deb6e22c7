#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "files/collected_files.h"
#include "platform/platform.h"

namespace collect {

/// The directories open from the root of the walk down to one of the
/// collected files' directories, each opened relative to the one above it.
/// The bundle writer moves it from one file's directory to the next.
class DirectoryChain {
 public:
  struct Level {
    DirectoryId id;
    platform::Directory directory;
  };

  std::size_t size() const { return levels_.size(); }
  const Level& at(std::size_t depth) const { return levels_[depth]; }
  const Level& top() const { return levels_.back(); }

  /// Brings the chain to the directory `target` of `files`: keeps the levels
  /// it shares with the way to `target`, lets the others go, and opens each
  /// missing one relative to the one above it. A directory that cannot be
  /// opened is known by its path, so that its entries are opened by their
  /// whole path and their failures come from those opens. Returns `target`.
  const platform::Directory& enter(const CollectedFiles& files, DirectoryId target);

  /// The depth of the chain's deepest directory on the way from the root to
  /// `target` (`target`'s own when the chain holds it), with the directories
  /// below it down to `target` in `below`, nearest first; none when the
  /// chain holds no directory on that way.
  std::optional<std::size_t> deepest_on_way(const CollectedFiles& files, DirectoryId target,
                                            std::vector<DirectoryId>& below) const;

 private:
  std::vector<Level> levels_;
  std::vector<DirectoryId> way_;  // from `target` up to the chain, for `enter`
};

}  // namespace collect
