#pragma once

// The one interface between the program and the operating system. Each
// platform implements it in one file (posix.cc, win32.cc); no OS type or
// header appears here, so the logic above never sees one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"

namespace collect::platform {

// ---- Process and standard streams -----------------------------------------

/// Prepares the process before anything else runs: standard streams that
/// are closed are opened on the null device, so no file the program opens
/// takes their place, and a closed pipe is a write failure, not a signal.
void start_process();

/// The argument list as UTF-8 text, entry 0 being the program name. An
/// entry that is not valid text gives the fixed InvalidInput failure
/// "command line is not valid UTF-8".
Result<std::vector<std::string>> command_line(int argc, char** argv);

enum class Stream : std::uint8_t { kOut, kErr };

/// Writes `text` to a standard stream. A stream the process has no handle
/// for takes the text without failure; other write failures come back.
Status write_stream(Stream stream, std::string_view text);

/// Writes out whatever a standard stream still buffers.
void flush_streams();

// ---- Failures ----------------------------------------------------------------

/// The class of an OS error code of this platform.
FailureKind classify_os_code(std::int32_t code);

/// The system's message text for an OS error code, as UTF-8, without the
/// trailing white space the system may append.
std::string os_message(std::int32_t code);

/// The OS code for "not found", for an empty directory operand.
std::int32_t not_found_code();

/// The OS code for a directory link that leads back to an ancestor.
std::int32_t loop_code();

// ---- Paths -------------------------------------------------------------------

/// `base` and the single relative component `name` joined by this
/// platform's rule, into `out` (which must not overlap the inputs).
void join_path(std::string_view base, std::string_view name, std::string& out);
inline std::string join_path(std::string_view base, std::string_view name) {
  std::string out;
  join_path(base, name, out);
  return out;
}

/// A path as text for showing: whatever is not valid text in it becomes
/// U+FFFD.
std::string display_path(std::string_view path);

/// The parent of `path` for creating a directory chain: the path without its
/// last component (empty for a single relative name), or nothing when the
/// last component is a root or prefix.
std::optional<std::string_view> parent_path(std::string_view path);

// ---- Handles -----------------------------------------------------------------

/// An open file, owned; closed when destroyed. Move-only.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(other.release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      File old(std::move(*this));
      native_ = other.release();
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes the handle; each platform has its own call for that

  bool is_open() const { return native_ != kClosed; }
  std::intptr_t native() const { return native_; }
  std::intptr_t release() noexcept { return std::exchange(native_, kClosed); }

 private:
  std::intptr_t native_ = kClosed;
  static constexpr std::intptr_t kClosed = -1;
};

/// Identifies one file or directory on the system (device and inode, or
/// volume and file index).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// ---- Directories -------------------------------------------------------------

/// An open directory: a listing to read, a base for opening its entries by
/// name, or both. Owned; released when destroyed. Move-only.
class Directory {
 public:
  struct State;
  Directory();
  explicit Directory(std::unique_ptr<State> state);
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;
  ~Directory();

  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

enum class DirectoryUse : std::uint8_t { kList, kOpenEntries };

/// Opens the directory at `path` (relative to `parent` when there is one;
/// `name` is its last component). Failures come back as OS failures.
Result<Directory> open_directory(const Directory* parent, std::string_view name,
                                 std::string_view path, DirectoryUse use);

/// One entry of a listing; the views hold until the next call.
struct ListedEntry {
  std::string_view name;
  std::uint32_t type_hint = 0;  // what the listing says of the entry's type
  std::uint32_t extra_hint = 0;
};

/// The next entry other than "." and "..": true with `entry` filled, false
/// at the end of the listing, or the listing's failure.
Result<bool> next_entry(Directory& directory, ListedEntry& entry);

/// What the directory test says of an entry: a directory when the entry,
/// with links followed, is one; `is_link` when the entry itself is a link.
/// A status that cannot be read means "not a directory".
struct EntryStatus {
  bool is_directory = false;
  bool is_link = false;
};
EntryStatus entry_status(const Directory& directory, const ListedEntry& entry,
                         std::string_view path);

/// Whether the listing tells every link apart. Where it may not (a
/// file system seen through another layer can hide links), the walk checks
/// every directory against the ones above it, not only links.
bool listing_shows_every_link();

/// The identity of an open directory, for finding links that loop.
Result<FileIdentity> directory_identity(const Directory& directory);

/// Whether an entry that is not a link has its directory's canonical path
/// joined with its name as its own canonical path.
bool canonical_path_follows_directory();

/// The canonical path of an open directory (absolute, links resolved).
Result<std::string> canonical_directory_path(const Directory& directory, std::string_view path);

// ---- Files ---------------------------------------------------------------------

/// Creates the single directory `path`.
Status create_directory(std::string_view path);

/// The directory test on a path, links followed; any failure means false.
bool is_directory(std::string_view path);

/// Opens the bundle for writing, creating it when missing and emptying it
/// when it exists.
Result<File> create_bundle(std::string_view path);

/// An input opened for reading: the handle, the bytes the system says are
/// left to read (when it knows), and the file's identity.
struct InputFile {
  File file;
  std::optional<std::uint64_t> remaining;
  FileIdentity identity;
};

/// Opens an input for reading, by `name` inside `directory` when given,
/// else by `path`. Something that is not a regular file is refused.
Result<InputFile> open_input(const Directory* directory, std::string_view name,
                             std::string_view path);

/// The identity of an open file.
Result<FileIdentity> file_identity(const File& file);

/// Reads up to `capacity` bytes; 0 means the end of the data.
Result<std::size_t> read_some(const File& file, char* buffer, std::size_t capacity);

/// Hands the pieces, in order, to one system write; returns how many bytes
/// it took, which may be fewer than offered.
Result<std::size_t> write_some(const File& file, std::span<const std::string_view> pieces);

/// Tells the system that a buffer of `size` bytes at `data` is large and
/// read through in whole, so it may back it with large pages.
void advise_large_buffer(void* data, std::size_t size);

/// The canonical path of an open input (absolute, links resolved).
Result<std::string> canonical_file_path(const File& file, std::string_view path);

}  // namespace collect::platform

namespace collect {

/// The kind of any failure: fixed and bare failures carry theirs, an OS
/// failure's comes from the platform's classification of its code.
inline FailureKind failure_kind(const IoFailure& failure) {
  return failure.form() == IoFailure::Form::kOs ? platform::classify_os_code(failure.code())
                                                : failure.fixed_kind();
}

}  // namespace collect
