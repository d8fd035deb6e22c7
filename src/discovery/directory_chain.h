#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "discovery/collected_files.h"
#include "platform/platform.h"

namespace collect {

/// The directories open from a root of the walk down to the one in use,
/// each opened relative to the one above it. The walk grows and shrinks it
/// as it goes down and back up; the bundle writer moves it from one file's
/// directory to the next.
class DirectoryChain {
 public:
  struct Level {
    CollectedFiles::DirectoryId id;
    Shared<platform::Directory> directory;           // shared with inputs read ahead
    std::optional<platform::Listing> listing;        // the walk's, while it reads the directory
    std::optional<platform::FileIdentity> identity;  // none when it cannot be read
    bool identity_asked = false;                     // read when a loop check first asks
    std::optional<std::string> canonical_prefix;  // the writer's, formed when a header first asks
    bool canonical_known = false;                 // whether canonical_prefix has been formed
  };

  bool empty() const { return levels_.empty(); }
  std::size_t size() const { return levels_.size(); }
  Level& top() { return levels_.back(); }
  Level& at(std::size_t depth) { return levels_[depth]; }

  void push(CollectedFiles::DirectoryId id, platform::Directory directory);
  void pop() { levels_.pop_back(); }

  /// Brings the chain to the directory `target` of `files`: keeps the levels
  /// it shares with the way to `target`, lets the others go, and opens each
  /// missing one relative to the one above it. A directory that cannot be
  /// opened is known by its path, so that its entries are opened by their
  /// whole path. Returns the level of `target`.
  /// A directory that `share` holds at the same depth is taken from it
  /// rather than opened again. With `lazily`, the other missing levels are
  /// opened only when `directory` asks for them.
  Level& enter(const CollectedFiles& files, CollectedFiles::DirectoryId target,
               const DirectoryChain* share = nullptr, bool lazily = false);

  /// The directory of the level at `depth`, opened now (with the levels
  /// above it that are not) where it was left for later.
  const platform::Directory& directory(const CollectedFiles& files, std::size_t depth);

  /// Whether `directory` is proven to be one of the chain's directories
  /// (the same identity). An identity that cannot be read proves nothing.
  /// Each level's identity is read the first time it is needed.
  bool holds(const platform::Directory& directory);

 private:
  std::vector<Level> levels_;
  std::vector<CollectedFiles::DirectoryId> way_;  // from `target` up to the chain, for `enter`
};

}  // namespace collect
