#include "bundle/canonical_paths.h"

#include <utility>

#include "common/text.h"
#include "platform/platform.h"

namespace collect {

namespace {

// A name as text: as it is when it is valid text, else shown in `storage`.
std::string_view shown_text(std::string_view name, std::string& storage) {
  if (is_valid_utf8(name)) return name;
  storage = platform::display_path(name);
  return storage;
}

}  // namespace

Status CanonicalPaths::header_path(const CollectedFile& file, DirectoryChain& chain,
                                   HeaderPath& path) {
  if (const std::string* directory = file.is_link ? nullptr : prefix(file.directory, chain)) {
    path.part[path.count++] = *directory;
    path.part[path.count++] = shown_text(file.name, path.text);
    return {};
  }
  Result<std::string> resolved =
      platform::canonical_file_path(chain.enter(files_, file.directory), file.name);
  if (!resolved.ok()) return resolved.failure();
  path.text = std::move(resolved).value();
  if (!is_valid_utf8(path.text)) path.text = platform::display_path(path.text);
  path.part[path.count++] = path.text;
  return {};
}

// The canonical path of `directory` as text ending in a separator, or null
// when it cannot be had from the directories. Formed without recursion,
// from the nearest level above that is known or that must ask the system.
const std::string* CanonicalPaths::prefix(DirectoryId directory, DirectoryChain& chain) {
  const std::size_t depth = files_.depth(directory);
  if (prefixes_.size() <= depth) prefixes_.resize(depth + 1);
  if (prefixes_[depth].id != directory) {
    way_.assign(depth + 1, directory);
    for (std::size_t at = depth; at > 0; --at) way_[at - 1] = *files_.parent(way_[at]);
    const auto known = [&](std::size_t at) { return prefixes_[at].id == way_[at]; };
    std::size_t from = depth;
    while (!known(from) && !files_.through_link(way_[from])) --from;
    if (!known(from)) {
      prefixes_[from] = {way_[from], platform::canonical_prefix(chain.enter(files_, way_[from]))};
    }
    for (std::size_t below = from + 1; below <= depth; ++below) {
      std::optional<std::string> text = prefixes_[below - 1].text;
      if (text) {
        text->append(platform::display_path(files_.name(way_[below])));
        text = platform::join_path(*text, "");
      }
      prefixes_[below] = {way_[below], std::move(text)};
    }
  }
  return prefixes_[depth].text ? &*prefixes_[depth].text : nullptr;
}

}  // namespace collect
