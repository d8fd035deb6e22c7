#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zstring_view.h"
#include "platform/platform.h"

namespace collect {

/// A directory the walk went into, as `CollectedFiles::add_root` and
/// `add_directory` give it back.
enum class DirectoryId : std::uint32_t {};

/// One collected file: its directory, its name, whether the entry itself is
/// a link, and whether its listing says only its turn may open it.
struct CollectedFile {
  DirectoryId directory;
  ZStringView name;
  bool is_link;
  bool only_at_its_turn = false;
};

/// The matching files in discovery order. A file is known by its directory
/// and its name; its path is its directory's path joined with its name,
/// exactly as the walk formed it.
class CollectedFiles {
 public:
  /// The walk's root, named by its whole path.
  DirectoryId add_root(std::string_view path);
  /// A directory met in `parent`; `through_link` when the entry is a link.
  DirectoryId add_directory(DirectoryId parent, std::string_view name, bool through_link);
  void add_file(DirectoryId directory, std::string_view name, bool is_link,
                bool only_at_its_turn = false);
  /// Keeps the identity the walk saw for `directory`, where it had one.
  void set_identity(DirectoryId directory, std::optional<platform::FileIdentity> identity);

  /// Appends a file known only by its whole path.
  void append(std::string_view path);

  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CollectedFile;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CollectedFile;

    Iterator() = default;
    Iterator(const CollectedFiles* files, std::size_t index) : files_(files), index_(index) {}
    CollectedFile operator*() const { return files_->file(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const CollectedFiles* files_ = nullptr;
    std::size_t index_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, files_.size()}; }

  /// The directory that holds `directory`, or none for a root.
  std::optional<DirectoryId> parent(DirectoryId directory) const;
  /// A directory's name in its parent; a root's whole path.
  ZStringView name(DirectoryId directory) const;
  /// How many directories stand above it (0 for a root).
  std::size_t depth(DirectoryId directory) const;
  /// The depth of the deepest directory (0 with roots alone or none).
  std::size_t deepest_depth() const;
  /// Whether a directory was reached through a link (a root counts as one:
  /// nothing above it says where it is).
  bool through_link(DirectoryId directory) const;

  /// The identity the walk saw for a directory, where it kept one.
  std::optional<platform::FileIdentity> identity(DirectoryId directory) const;

  /// The path of a directory, or of a file, as the walk joined it.
  std::string path(DirectoryId directory) const;
  std::string path(const CollectedFile& file) const;

  /// The file at `index` of the list.
  CollectedFile file(std::size_t index) const;

 private:
  struct DirectoryRecord {
    std::uint32_t parent;  // kNoParent for a root
    std::uint32_t name;
    std::uint32_t depth;
    bool through_link;
  };
  struct FileRecord {
    std::uint32_t directory;
    std::uint32_t name;
    bool is_link;
    bool only_at_its_turn;
  };
  static constexpr std::uint32_t kNoParent = UINT32_MAX;

  std::uint32_t add_name(std::string_view name);
  ZStringView stored_name(std::uint32_t index) const;
  DirectoryId add(std::uint32_t parent, std::string_view name, bool through_link);

  std::string names_;                   // every name, each followed by a NUL
  std::vector<std::uint64_t> name_at_;  // offset of each name in names_
  std::vector<DirectoryRecord> directories_;
  std::vector<std::optional<platform::FileIdentity>> identities_;  // by directory, where kept
  std::vector<FileRecord> files_;
};

}  // namespace collect
