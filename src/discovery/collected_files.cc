/*
 * Keeps all names end to end in one string, with directories and files referring to names and
 * parents by index. Paths are not stored but joined from the root down each time one is asked for.
 */
#include "discovery/collected_files.h"

#include "platform/platform.h"

namespace collect {

std::uint32_t CollectedFiles::add_name(std::string_view name) {
  // Taken before the append, while the arena's size is still the offset where this name will
  // start.
  name_at_.push_back(names_.size());
  names_.append(name);
  names_.push_back('\0');
  return static_cast<std::uint32_t>(name_at_.size() - 1);
}

std::uint32_t CollectedFiles::add_directory(std::uint32_t parent, std::string_view name,
                                            bool via_link) {
  directories_.push_back({parent, add_name(name), via_link});
  return static_cast<std::uint32_t>(directories_.size() - 1);
}

void CollectedFiles::add_file(std::uint32_t directory, std::string_view name, bool is_link) {
  files_.push_back({directory, add_name(name), is_link});
}

std::string_view CollectedFiles::name(std::uint32_t index) const {
  const std::uint64_t start = name_at_[index];
  // The end leaves out the NUL. With "src" and "a.rs" stored, the offsets are 0 and 4 and the
  // arena holds 9 bytes, so the names span 0 to 3 and 4 to 8.
  const std::uint64_t end = index + 1 < name_at_.size() ? name_at_[index + 1] - 1 : names_.size() - 1;
  return std::string_view(names_).substr(start, end - start);
}

std::string CollectedFiles::directory_path(std::uint32_t directory) const {
  const DirectoryRecord& record = directories_[directory];
  if (record.parent == kNoParent) return std::string(name(record.name));
  return platform::join_path(directory_path(record.parent), name(record.name));
}

std::string CollectedFiles::path(std::size_t i) const {
  return platform::join_path(directory_path(files_[i].directory), name(files_[i].name));
}

}  // namespace collect
