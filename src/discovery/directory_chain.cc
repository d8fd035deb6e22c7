#include "discovery/directory_chain.h"

#include <utility>

namespace collect {

void DirectoryChain::push(CollectedFiles::DirectoryId id, platform::Directory directory) {
  levels_.push_back(
      {id, std::move(directory), std::nullopt, std::nullopt, false, std::nullopt, false});
}

DirectoryChain::Level& DirectoryChain::enter(const CollectedFiles& files,
                                             CollectedFiles::DirectoryId target) {
  if (!levels_.empty() && levels_.back().id == target) return levels_.back();
  // Climbs from `target` to the nearest directory the chain already holds.
  way_.clear();
  std::optional<CollectedFiles::DirectoryId> up = target;
  std::size_t depth = files.depth(target);
  while (up && (depth >= levels_.size() || levels_[depth].id != *up)) {
    way_.push_back(*up);
    up = files.parent(*up);
    --depth;
  }
  const std::size_t shared = up ? depth + 1 : 0;
  while (levels_.size() > shared) levels_.pop_back();
  for (auto id = way_.rbegin(); id != way_.rend(); ++id) {
    const ZStringView name = files.name(*id);
    Result<platform::Directory> opened = levels_.empty()
                                             ? platform::open_root(std::string(name.view()))
                                             : platform::open_child(top().directory, name);
    if (opened.ok()) {
      push(*id, std::move(opened).value());
    } else {
      push(*id, platform::Directory(levels_.empty()
                                        ? std::string(name.view())
                                        : platform::join_path(top().directory.path(), name)));
    }
  }
  return levels_.back();
}

bool DirectoryChain::holds(const platform::Directory& directory) {
  // Only a proven loop counts: a directory whose identity cannot be read
  // is walked like any other.
  const Result<platform::FileIdentity> identity = platform::directory_identity(directory);
  if (!identity.ok()) return false;
  for (Level& level : levels_) {
    if (!level.identity_asked) {
      level.identity_asked = true;
      if (const Result<platform::FileIdentity> own = platform::directory_identity(level.directory);
          own.ok()) {
        level.identity = own.value();
      }
    }
    if (level.identity == identity.value()) return true;
  }
  return false;
}

}  // namespace collect
