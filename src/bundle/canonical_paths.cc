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
  const DirectoryId directory = chain.top().id;
  const std::size_t depth = chain.size() - 1;
  if (prefixes_.size() <= depth) prefixes_.resize(depth + 1);
  if (prefixes_[depth].id != directory) {
    // Up to the nearest level that is known or that must ask the system.
    way_.clear();
    DirectoryId at = directory;
    std::size_t level = depth;
    while (prefixes_[level].id != at && !files_.through_link(at)) {
      way_.push_back(at);
      at = *files_.parent(at);
      --level;
    }
    if (prefixes_[level].id != at) {
      prefixes_[level] = {at, platform::canonical_prefix(chain.at(level).directory)};
    }
    for (auto below = way_.rbegin(); below != way_.rend(); ++below) {
      std::optional<std::string> text = prefixes_[level].text;
      if (text) {
        text->append(platform::display_path(files_.name(*below)));
        text = platform::join_path(*text, "");
      }
      prefixes_[++level] = {*below, std::move(text)};
    }
  }
  return prefixes_[depth].text ? &*prefixes_[depth].text : nullptr;
}

}  // namespace collect
