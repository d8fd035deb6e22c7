#include "discovery/discovery.h"

#include <optional>

#include "common/text.h"
#include "platform/platform.h"

namespace collect {

ExtensionList parse_extension_list(std::string_view text) {
  ExtensionList entries;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim_white_space(text.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

Extension extension_of(std::string_view file_name) {
  if (file_name.empty() || file_name == "..") return {};
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return {file_name.substr(dot + 1), true};
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool has_listed_extension(std::string_view file_name, const ExtensionList& extensions) {
  const Extension extension = extension_of(file_name);
  if (!extension.has || extensions.empty() || !is_valid_utf8(extension.text)) return false;
  for (const std::string& entry : extensions) {
    if (equal_ignoring_ascii_case(extension.text, entry)) return true;
  }
  return false;
}

namespace {

// One directory being walked: its listing, where it stands among the
// collected directories, and its identity once a link below asks for it.
struct Level {
  platform::Directory listing;
  std::uint32_t record;
  std::string path;  // as passed down from the root
  std::optional<platform::FileIdentity> identity;
};

// Whether the directory just opened is one of the levels above it.
Result<bool> leads_back(std::vector<Level>& levels, const platform::Directory& directory) {
  const Result<platform::FileIdentity> identity = platform::directory_identity(directory);
  if (!identity.ok()) return identity.failure();
  for (Level& level : levels) {
    if (!level.identity) {
      const Result<platform::FileIdentity> own = platform::directory_identity(level.listing);
      if (!own.ok()) return own.failure();
      level.identity = own.value();
    }
    if (*level.identity == identity.value()) return true;
  }
  return false;
}

}  // namespace

Status collect_files(std::string_view dir, const ExtensionList& extensions, CollectedFiles& files) {
  if (dir.empty()) return IoFailure::os(platform::not_found_code());
  std::string root_path(dir);
  Result<platform::Directory> root =
      platform::open_directory(nullptr, root_path, root_path, platform::DirectoryUse::kList);
  if (!root.ok()) return root.failure();

  // The walk keeps its own stack of levels, so no depth of tree can exhaust
  // the call stack.
  std::vector<Level> levels;
  levels.push_back({std::move(root).value(), files.add_directory(CollectedFiles::kNoParent, dir, true),
                    std::move(root_path), std::nullopt});
  platform::ListedEntry entry;
  std::string path;
  while (!levels.empty()) {
    Level& level = levels.back();
    const Result<bool> next = platform::next_entry(level.listing, entry);
    if (!next.ok()) return next.failure();
    if (!next.value()) {
      levels.pop_back();
      continue;
    }
    platform::join_path(level.path, entry.name, path);
    const platform::EntryStatus status = platform::entry_status(level.listing, entry, path);
    if (!status.is_directory) {
      if (has_listed_extension(entry.name, extensions)) {
        files.add_file(level.record, entry.name, status.is_link);
      }
      continue;
    }
    Result<platform::Directory> child =
        platform::open_directory(&level.listing, entry.name, path, platform::DirectoryUse::kList);
    if (!child.ok()) return child.failure();
    if (status.is_link || !platform::listing_shows_every_link()) {
      const Result<bool> loops = leads_back(levels, child.value());
      if (!loops.ok()) return loops.failure();
      if (loops.value()) return IoFailure::os(platform::loop_code());
    }
    const std::uint32_t record = files.add_directory(level.record, entry.name, status.is_link);
    levels.push_back({std::move(child).value(), record, path, std::nullopt});
  }
  return {};
}

}  // namespace collect
