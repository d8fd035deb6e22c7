#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "files/collected_files.h"

namespace collect {
class WorkAhead;
}

namespace collect {

/// Extension entries: non-empty, trimmed, otherwise as typed.
using ExtensionList = std::vector<std::string>;

/// Splits `text` at every comma, trims White_Space from each piece and drops
/// the pieces left empty.
ExtensionList parse_extension_list(std::string_view text);

/// The extension of a file name: what follows its last dot, when that dot is
/// not the name's first character. Empty for a name ending in a dot; absent
/// (`has` false) for a name without one and for "..".
struct Extension {
  std::string_view text;
  bool has = false;
};
Extension extension_of(std::string_view file_name);

/// Whether the extension of `file_name` (valid text) equals an entry of
/// `extensions`, ASCII letters compared without regard to case.
bool has_listed_extension(std::string_view file_name, const ExtensionList& extensions);

/// Walks the tree at `dir` depth first in listing order, descending into
/// each subdirectory (links followed) the moment it is met, and appends to
/// `files` every other entry whose extension is listed. Returns the first
/// listing failure at any depth, or the loop failure for a directory link
/// that leads back to one of the directories above it; files appended
/// before a failure stay.
/// Directories are opened and listed through `ahead`, which may have listed
/// them already.
Status collect_files(const std::string& dir, const ExtensionList& extensions, CollectedFiles& files,
                     WorkAhead& ahead);
/// As above; where the walk fails, `stopped_at` is the path, as the walk
/// joined it, of the directory whose listing failed or of the entry it
/// could not go into (the root for a root that cannot be listed).
Status collect_files(const std::string& dir, const ExtensionList& extensions, CollectedFiles& files,
                     WorkAhead& ahead, std::string& stopped_at);
Status collect_files(const std::string& dir, const ExtensionList& extensions,
                     CollectedFiles& files);

}  // namespace collect
