#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace collect {

/// The matching files in discovery order. Each file is stored as its
/// directory and its name; a file's path is its directory's path joined with
/// its name, exactly as the walk formed it. Names live in one arena.
class CollectedFiles {
 public:
  static constexpr std::uint32_t kNoParent = UINT32_MAX;

  struct DirectoryRecord {
    std::uint32_t parent;  // kNoParent for the walk's root
    std::uint32_t name;    // index of the name; the root's name is its whole path
    bool via_link;         // reached through a link (the root counts as one)
  };

  struct FileRecord {
    std::uint32_t directory;
    std::uint32_t name;
    bool is_link;
  };

  /// Adds a directory and returns its number.
  std::uint32_t add_directory(std::uint32_t parent, std::string_view name, bool via_link);
  void add_file(std::uint32_t directory, std::string_view name, bool is_link);

  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const FileRecord& file(std::size_t i) const { return files_[i]; }
  const DirectoryRecord& directory(std::uint32_t i) const { return directories_[i]; }

  /// A stored name; the view is followed by a NUL and holds while nothing
  /// is added.
  std::string_view name(std::uint32_t index) const;

  /// The path of a directory, or of file `i`, as the walk joined it.
  std::string directory_path(std::uint32_t directory) const;
  std::string path(std::size_t i) const;

 private:
  std::uint32_t add_name(std::string_view name);

  std::string names_;                   // every name, each followed by a NUL
  std::vector<std::uint64_t> name_at_;  // offset of each name in names_
  std::vector<DirectoryRecord> directories_;
  std::vector<FileRecord> files_;
};

}  // namespace collect
