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

Status CanonicalPaths::header_path(const CollectedFile& file, const DirectoryChain& chain,
                                   HeaderPath& path) {
  if (const std::string* directory = file.is_link ? nullptr : prefix(chain)) {
    path.part[path.count++] = *directory;
    path.part[path.count++] = shown_text(file.name, path.text);
    return {};
  }
  Result<std::string> resolved = platform::canonical_file_path(chain.top().directory, file.name);
  if (!resolved.ok()) return resolved.failure();
  path.text = std::move(resolved).value();
  if (!is_valid_utf8(path.text)) path.text = platform::display_path(path.text);
  path.part[path.count++] = path.text;
  return {};
}

// The canonical path of the chain's top directory as text ending in a
// separator, or null when it cannot be had from the directories. Formed
// without recursion, from the nearest level above that is known or that
// must ask the system.
const std::string* CanonicalPaths::prefix(const DirectoryChain& chain) {
  const std::size_t depth = chain.size() - 1;
  if (prefixes_.size() < chain.size()) prefixes_.resize(chain.size());
  const auto known = [&](std::size_t at) { return prefixes_[at].id == chain.at(at).id; };
  if (!known(depth)) {
    std::size_t from = depth;
    while (!known(from) && !files_.through_link(chain.at(from).id)) --from;
    if (!known(from)) {
      prefixes_[from] = {chain.at(from).id, platform::canonical_prefix(chain.at(from).directory)};
    }
    for (std::size_t below = from + 1; below <= depth; ++below) {
      std::optional<std::string> text = prefixes_[below - 1].text;
      if (text) {
        text->append(platform::display_path(files_.name(chain.at(below).id)));
        text = platform::join_path(*text, "");
      }
      prefixes_[below] = {chain.at(below).id, std::move(text)};
    }
  }
  return prefixes_[depth].text ? &*prefixes_[depth].text : nullptr;
}

}  // namespace collect
