#include "files/collected_files.h"

#include <algorithm>

#include "platform/platform.h"

namespace collect {

namespace {

std::uint32_t index_of(DirectoryId directory) { return static_cast<std::uint32_t>(directory); }

}  // namespace

std::uint32_t CollectedFiles::add_name(std::string_view name) {
  name_at_.push_back(names_.size());
  names_.append(name);
  names_.push_back('\0');
  return static_cast<std::uint32_t>(name_at_.size() - 1);
}

ZStringView CollectedFiles::stored_name(std::uint32_t index) const {
  const std::uint64_t start = name_at_[index];
  const std::uint64_t end =
      index + 1 < name_at_.size() ? name_at_[index + 1] - 1 : names_.size() - 1;
  return ZStringView::terminated(names_.data() + start, end - start);
}

DirectoryId CollectedFiles::add(std::uint32_t parent, std::string_view name, bool through_link) {
  const std::uint32_t depth = parent == kNoParent ? 0 : directories_[parent].depth + 1;
  directories_.push_back({parent, add_name(name), depth, through_link});
  return DirectoryId(directories_.size() - 1);
}

DirectoryId CollectedFiles::add_root(std::string_view path) { return add(kNoParent, path, true); }

DirectoryId CollectedFiles::add_directory(DirectoryId parent, std::string_view name,
                                          bool through_link) {
  return add(index_of(parent), name, through_link);
}

void CollectedFiles::set_identity(DirectoryId directory,
                                  std::optional<platform::FileIdentity> identity) {
  const std::uint32_t index = index_of(directory);
  if (identities_.size() <= index) identities_.resize(directories_.size());
  identities_[index] = identity;
}

std::optional<platform::FileIdentity> CollectedFiles::identity(DirectoryId directory) const {
  const std::uint32_t index = index_of(directory);
  return index < identities_.size() ? identities_[index] : std::nullopt;
}

void CollectedFiles::add_file(DirectoryId directory, std::string_view name, bool is_link,
                              bool only_at_its_turn) {
  files_.push_back({index_of(directory), add_name(name), is_link, only_at_its_turn});
}

void CollectedFiles::append(std::string_view path) {
  // An empty root joined with the whole path gives the path back; as a link
  // it has its canonical path asked for on its own.
  add_file(add_root(""), path, true);
}

CollectedFile CollectedFiles::file(std::size_t index) const {
  const FileRecord& record = files_[index];
  return {DirectoryId(record.directory), stored_name(record.name), record.is_link,
          record.only_at_its_turn};
}

std::optional<DirectoryId> CollectedFiles::parent(DirectoryId directory) const {
  const std::uint32_t parent = directories_[index_of(directory)].parent;
  if (parent == kNoParent) return std::nullopt;
  return DirectoryId(parent);
}

ZStringView CollectedFiles::name(DirectoryId directory) const {
  return stored_name(directories_[index_of(directory)].name);
}

std::size_t CollectedFiles::depth(DirectoryId directory) const {
  return directories_[index_of(directory)].depth;
}

std::size_t CollectedFiles::deepest_depth() const {
  std::size_t deepest = 0;
  for (const DirectoryRecord& directory : directories_) {
    deepest = std::max<std::size_t>(deepest, directory.depth);
  }
  return deepest;
}

bool CollectedFiles::through_link(DirectoryId directory) const {
  return directories_[index_of(directory)].through_link;
}

std::string CollectedFiles::path(DirectoryId directory) const {
  std::vector<DirectoryId> chain{directory};
  while (const std::optional<DirectoryId> up = parent(chain.back())) chain.push_back(*up);
  std::string joined(name(chain.back()).view());
  std::string next;
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    platform::join_path(joined, name(*it), next);
    joined.swap(next);
  }
  return joined;
}

std::string CollectedFiles::path(const CollectedFile& file) const {
  return platform::join_path(path(file.directory), file.name);
}

}  // namespace collect
