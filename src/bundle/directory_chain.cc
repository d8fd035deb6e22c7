/*
 * Moves a stack of open directories to a new target: climbs the target's parents until an id
 * matches the level at the same depth, cuts the stack below that, then opens the climbed
 * directories in reverse, topmost first.
 */
#include "bundle/directory_chain.h"

#include <string>
#include <utility>

namespace collect {

std::optional<std::size_t> DirectoryChain::deepest_on_way(const CollectedFiles& files,
                                                          DirectoryId target,
                                                          std::vector<DirectoryId>& below) const {
  below.clear();
  std::optional<DirectoryId> up = target;
  std::size_t depth = files.depth(target);
  // The size test guards the index where the target lies deeper than the chain. With levels root,
  // a, b and target root/c/d, `below` becomes d, c and the result is 0.
  while (up && (depth >= levels_.size() || levels_[depth].id != *up)) {
    below.push_back(*up);
    up = files.parent(*up);
    // Above a root this wraps round, but `up` is then empty and ends the loop before `depth` is
    // used.
    --depth;
  }
  if (!up) return std::nullopt;
  return depth;
}

const platform::Directory& DirectoryChain::enter(const CollectedFiles& files, DirectoryId target) {
  if (!levels_.empty() && levels_.back().id == target) return levels_.back().directory;
  const std::optional<std::size_t> kept = deepest_on_way(files, target, way_);
  levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(kept ? *kept + 1 : 0), levels_.end());
  for (auto id = way_.rbegin(); id != way_.rend(); ++id) {
    const ZStringView name = files.name(*id);
    // Looked up on each pass, since `push_back` may move the levels.
    const platform::Directory* parent = levels_.empty() ? nullptr : &levels_.back().directory;
    Result<platform::Directory> opened = parent != nullptr
                                             ? platform::open_child(*parent, name)
                                             : platform::open_root(std::string(name.view()));
    if (!opened.ok()) {
      opened = platform::Directory(parent != nullptr ? platform::join_path(parent->path(), name)
                                                     : std::string(name.view()));
    }
    levels_.push_back({*id, std::move(opened).value()});
  }
  return levels_.back().directory;
}

}  // namespace collect
