#include "discovery/discovery.h"

#include "common/text.h"
#include "discovery/directory_chain.h"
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

Status collect_files(const std::string& dir, const ExtensionList& extensions,
                     CollectedFiles& files) {
  if (dir.empty()) return IoFailure::os(platform::not_found_code());
  Result<platform::Directory> root = platform::open_root(dir);
  if (!root.ok()) return root.failure();
  Result<platform::Listing> root_listing = platform::list(root.value());
  if (!root_listing.ok()) return root_listing.failure();

  // The walk keeps its own chain of levels, so no depth of tree can exhaust
  // the call stack.
  DirectoryChain chain;
  chain.push(files.add_root(dir), std::move(root).value());
  chain.top().listing = std::move(root_listing).value();
  platform::ListedEntry entry;
  while (!chain.empty()) {
    DirectoryChain::Level& level = chain.top();
    const Result<bool> next = platform::next_entry(*level.listing, entry);
    if (!next.ok()) return next.failure();
    if (!next.value()) {
      chain.pop();
      continue;
    }
    const platform::EntryStatus status = platform::entry_status(*level.directory, entry);
    if (!status.is_directory) {
      if (has_listed_extension(entry.name, extensions))
        files.add_file(level.id, entry.name, status.is_link, status.is_regular, entry.serial);
      continue;
    }
    Result<platform::Directory> child = platform::open_child(*level.directory, entry.name);
    if (!child.ok()) return child.failure();
    Result<platform::Listing> listing = platform::list(child.value());
    if (!listing.ok()) return listing.failure();
    if (status.needs_loop_check && chain.holds(child.value())) {
      return IoFailure::os(platform::loop_code());
    }
    const CollectedFiles::DirectoryId id =
        files.add_directory(level.id, entry.name, status.is_link);
    chain.push(id, std::move(child).value());
    chain.top().listing = std::move(listing).value();
  }
  return {};
}

}  // namespace collect
