/*
 * Keeps a stack of directories from the walk's root downward, where a level's index is its depth.
 * Moving to another directory keeps the levels common to both ways and replaces the rest. Handles
 * are opened at once or when first asked for, each through the level above, and can be shared with
 * another chain; holds compares identities to find loops.
 */
#include "discovery/directory_chain.h"

#include <utility>

namespace collect {

void DirectoryChain::push(CollectedFiles::DirectoryId id, platform::Directory directory) {
  levels_.push_back({id, Shared<platform::Directory>::make(std::move(directory)), std::nullopt,
                     std::nullopt, false, std::nullopt, false});
}

DirectoryChain::Level& DirectoryChain::enter(const CollectedFiles& files,
                                             CollectedFiles::DirectoryId target,
                                             const DirectoryChain* share, bool lazily) {
  if (!levels_.empty() && levels_.back().id == target) return levels_.back();
  // Climbs from `target` to the nearest directory the chain already holds.
  way_.clear();
  std::optional<CollectedFiles::DirectoryId> up = target;
  std::size_t depth = files.depth(target);
  // A level counts as common only if it has the same id at the same depth. With root/a/b held and
  // root/a/c as target, c is noted, a matches at depth 1, and two levels stay.
  while (up && (depth >= levels_.size() || levels_[depth].id != *up)) {
    way_.push_back(*up);
    up = files.parent(*up);
    --depth;
  }
  // With no common level, not even the root, the chain is emptied and built anew.
  const std::size_t shared = up ? depth + 1 : 0;
  while (levels_.size() > shared) levels_.pop_back();
  for (auto id = way_.rbegin(); id != way_.rend(); ++id) {
    const std::size_t at = levels_.size();
    Shared<platform::Directory> known;
    // The other chain's handle is reused only for the same directory at the same depth; if it is
    // not open there either, this level stays unopened for now.
    if (share != nullptr && at < share->levels_.size() && share->levels_[at].id == *id) {
      known = share->levels_[at].directory;
    }
    levels_.push_back(
        {*id, std::move(known), std::nullopt, std::nullopt, false, std::nullopt, false});
    if (!lazily) directory(files, at);
  }
  return levels_.back();
}

const platform::Directory& DirectoryChain::directory(const CollectedFiles& files,
                                                     std::size_t depth) {
  // Climbs to the nearest open level, then opens downward, since each open needs its parent's
  // handle. With levels 0 and 1 open and depth 3 asked for, only 2 and 3 are opened.
  std::size_t from = depth;
  while (!levels_[from].directory) {
    if (from == 0) break;
    --from;
  }
  for (std::size_t at = from; at <= depth; ++at) {
    Level& level = levels_[at];
    if (level.directory) continue;
    const ZStringView name = files.name(level.id);
    // Opened relative to the level above; one that cannot be opened is known
    // by its path, so that its entries are opened by their whole path.
    Result<platform::Directory> opened =
        at == 0 ? platform::open_root(std::string(name.view()))
                : platform::open_child(*levels_[at - 1].directory, name);
    // The level is filled even when the open fails, so later calls do not try it again.
    level.directory = Shared<platform::Directory>::make(
        opened.ok() ? std::move(opened).value()
                    : platform::Directory(
                          at == 0 ? std::string(name.view())
                                  : platform::join_path(levels_[at - 1].directory->path(), name)));
  }
  return *levels_[depth].directory;
}

bool DirectoryChain::holds(const platform::Directory& directory) {
  // Only a proven loop counts: a directory whose identity cannot be read
  // is walked like any other.
  const Result<platform::FileIdentity> identity = platform::directory_identity(directory);
  if (!identity.ok()) return false;
  for (Level& level : levels_) {
    if (!level.identity_asked) {
      // Set before the read, so that an identity that cannot be read is asked for only once.
      level.identity_asked = true;
      if (const Result<platform::FileIdentity> own = platform::directory_identity(*level.directory);
          own.ok()) {
        level.identity = own.value();
      }
    }
    // A level without an identity compares unequal here, so it never counts as a loop.
    if (level.identity == identity.value()) return true;
  }
  return false;
}

}  // namespace collect
