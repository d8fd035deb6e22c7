#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "discovery/collected_files.h"
#include "platform/platform.h"

namespace collect {

/// The directories from the root of the walk down to one of the collected
/// files' directories, each opened relative to the one above it, and only
/// once something asks for it: a file whose contents came without opening
/// its directory costs the chain nothing. The bundle writer moves it from
/// one file's directory to the next.
class DirectoryChain {
 public:
  std::size_t size() const { return levels_.size(); }
  DirectoryId id_at(std::size_t depth) const { return levels_[depth].id; }
  DirectoryId top_id() const { return levels_.back().id; }

  /// Brings the chain to the directory `target` of `files`: keeps the levels
  /// it shares with the way to `target` and lets the others go.
  void enter(const CollectedFiles& files, DirectoryId target);

  /// The directory at `depth`, opened now relative to the one above it
  /// (itself opened as needed) where it is not open yet. A directory that
  /// cannot be opened is known by its path, so that its entries are opened
  /// by their whole path and their failures come from those opens.
  const platform::Directory& directory_at(std::size_t depth);
  const platform::Directory& top() { return directory_at(levels_.size() - 1); }

  /// The depth of the chain's deepest directory on the way from the root to
  /// `target` (`target`'s own when the chain holds it), with the directories
  /// below it down to `target` in `below`, nearest first; none when the
  /// chain holds no directory on that way.
  std::optional<std::size_t> deepest_on_way(const CollectedFiles& files, DirectoryId target,
                                            std::vector<DirectoryId>& below) const;

 private:
  struct Level {
    DirectoryId id;
    std::optional<platform::Directory> directory;  // none until asked for
  };

  const CollectedFiles* files_ = nullptr;
  std::vector<Level> levels_;
  std::vector<DirectoryId> way_;  // from `target` up to the chain, for `enter`
};

}  // namespace collect
