#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/directory_chain.h"
#include "common/failure.h"
#include "files/collected_files.h"

namespace collect {

/// The canonical path a header shows, in one or two parts, with the text
/// it needs of its own.
struct HeaderPath {
  std::string_view part[2];
  std::size_t count = 0;
  std::string text;
  std::span<const std::string_view> parts() const { return {part, count}; }
};

/// Canonical paths for the headers. A file that is not a link has its
/// directory's canonical path and its name; a directory's is asked of the
/// system only for a root and for one reached through a link, any other
/// takes the one above it and adds its name. Each is formed once, while the
/// writer's chain holds its directory.
class CanonicalPaths {
 public:
  explicit CanonicalPaths(const CollectedFiles& files) : files_(files) {}

  /// The canonical path of `file`, whose directory is the top of `chain`;
  /// a file whose path is asked of the system fails as that asking fails.
  Status header_path(const CollectedFile& file, const DirectoryChain& chain, HeaderPath& path);

 private:
  struct Prefix {
    std::optional<DirectoryId> id;
    std::optional<std::string> text;  // none where the directories cannot give it
  };

  const std::string* prefix(const DirectoryChain& chain);

  const CollectedFiles& files_;
  std::vector<Prefix> prefixes_;  // by depth, valid where the id is on the way
  std::vector<DirectoryId> way_;  // up from a directory to the nearest level known
};

}  // namespace collect
