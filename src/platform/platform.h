#pragma once

// The one interface between the program and the operating system. Each
// platform implements all of it in one file (linux.cc, win32.cc); no OS type
// or header appears here, and what differs between systems comes back as
// data in the values returned, so the logic above never asks which system
// it runs on.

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
#include "common/zstring_view.h"

namespace collect::platform {

// ---- Process and standard streams -----------------------------------------

/// Prepares the process before anything else runs: standard streams that
/// are closed are opened on the null device, so no file the program opens
/// takes their place, and a closed pipe is a write failure, not a signal.
void start_process();

/// The process's argument list as UTF-8 text, entry 0 being the program
/// name, from the arguments `main` was given where the system hands them
/// over as they are; where it keeps a command line of its own (Windows),
/// from that, and `argc` and `argv` are not used. An entry that is not
/// valid text gives the fixed InvalidInput failure "command line is not
/// valid UTF-8".
Result<std::vector<std::string>> command_line(int argc, char** argv);

enum class Stream : std::uint8_t { kOut, kErr };

/// Writes `text` to a standard stream. A stream the process has no handle
/// for takes the text without failure; other write failures come back.
Status write_stream(Stream stream, std::string_view text);

/// Writes out whatever a standard stream still buffers.
void flush_streams();

/// Writes out what standard output still buffers and ends the process at
/// once with `status`.
[[noreturn]] void exit_process(int status);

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

/// An open file or directory handle, owned; closed when destroyed.
/// Move-only. A File that is not open holds kClosed.
class File {
 public:
  static constexpr std::intptr_t kClosed = -1;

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
};

/// Identifies one file or directory on the system (device and inode, or
/// volume and file index).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// ---- Directories -------------------------------------------------------------

/// A directory of the tree: its path as the walk joined it, and, where the
/// platform opens directories, its handle, through which its entries are
/// reached by name. A directory without a handle reaches its entries by
/// their whole path. Move-only.
class Directory {
 public:
  /// A directory known by its path alone.
  explicit Directory(std::string path) : path_(std::move(path)) {}
  Directory(std::string path, File handle) : path_(std::move(path)), handle_(std::move(handle)) {}

  const std::string& path() const { return path_; }
  const File& handle() const { return handle_; }

 private:
  std::string path_;
  File handle_;
};

/// Opens the directory at `path` (the walk's root, or any directory known by
/// its path). Failures come back as OS failures.
Result<Directory> open_root(const std::string& path);

/// Opens the entry `name` of `parent` as a directory; its path is the
/// parent's joined with `name`.
Result<Directory> open_child(const Directory& parent, ZStringView name);

/// What the listing says an entry is, before any status is asked for.
enum class ListedType : std::uint8_t { kUnknown, kDirectory, kFile, kLink, kOther };

/// One entry of a listing; the name holds until the next entry is read.
struct ListedEntry {
  ZStringView name = "";
  ListedType type = ListedType::kUnknown;
  /// The listing shows something that only its turn may open: a reparse
  /// point, or a file that is offline or fetched when it is opened or read
  /// (a placeholder of a file kept elsewhere).
  bool only_at_its_turn = false;
};

/// The entries of one directory, read in the order the system lists them.
/// Owned; released when destroyed. Move-only.
class Listing {
 public:
  struct State;
  explicit Listing(std::unique_ptr<State> state);
  Listing(Listing&&) noexcept;
  Listing& operator=(Listing&&) noexcept;
  ~Listing();

  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

/// Starts listing `directory`, which must outlive the listing. Failures
/// come back as OS failures (an empty directory is an empty listing).
Result<Listing> list(const Directory& directory);

/// The whole listing of the open directory `directory`, read now and held
/// in memory, its handle no longer needed: none where it would take more
/// than `most_bytes` or a read of it fails (a listing made by `list` gives
/// that failure in its turn), and where the system lists no directory
/// whole. A failure for want of memory comes back as such. Where no listing
/// comes back, the directory is as it was before, to be listed from its
/// first entry; a failure to make it so comes back as itself.
Result<std::optional<Listing>> list_whole(const File& directory, std::size_t most_bytes);

/// Starts a listing read whole over again from its first entry.
void restart(Listing& listing);

/// The next entry other than "." and "..": true with `entry` filled, false
/// at the end of the listing, or the listing's failure.
Result<bool> next_entry(Listing& listing, ListedEntry& entry);

/// What the directory test says of an entry of `directory`. A status that
/// cannot be read means "not a directory".
struct EntryStatus {
  bool is_directory = false;  // with links followed
  bool is_link = false;       // the entry itself is a link
  /// Whether a directory reached here may be one of those above it, so the
  /// walk must compare it with them before it goes in (a link, or any
  /// directory where links may come unmarked).
  bool needs_loop_check = false;
};
EntryStatus entry_status(const Directory& directory, const ListedEntry& entry);

/// The identity of a directory, for finding links that loop.
Result<FileIdentity> directory_identity(const Directory& directory);

/// The identity of a directory the walk holds open, where the system gives
/// it from the open handle at the cost of a status; none elsewhere (a
/// directory known by its path, and Windows, where each would be opened
/// once more).
std::optional<FileIdentity> held_directory_identity(const Directory& directory);

/// The canonical path of `directory` as text with a separator at its end,
/// such that an entry that is not a link has it followed by its name as its
/// canonical path; none where each file's canonical path must be asked for
/// on its own (always on Windows, whose canonical paths are the system's
/// normalised names, which no prefix of the walk's can stand in for).
std::optional<std::string> canonical_prefix(const Directory& directory);

// ---- Files ---------------------------------------------------------------------

/// Creates the single directory `path`.
Status create_directory(const std::string& path);

/// The directory test on a path, links followed; any failure means false.
bool is_directory(const std::string& path);

/// Opens the bundle for writing, creating it when missing and emptying it
/// when it exists.
Result<File> create_bundle(const std::string& path);

/// The system's null device, open for writing: a handle held where a run
/// would hold its bundle.
Result<File> open_null_device();

/// Whether a bundle that is a regular file can be cut back, so that
/// `cut_back_point` gives a point for it; where not, every file is read
/// whole before its block is written.
bool cuts_back_regular_files();

/// An input opened for reading: the handle, the bytes the system says are
/// left to read (when it knows), and the file's identity.
struct InputFile {
  File file;
  std::optional<std::uint64_t> size;
  FileIdentity identity;
};

/// Opens the entry `name` of `directory` for reading, without waiting for a
/// writer or a device. Something that is not a regular file is the
/// InvalidInput failure "not a regular file".
Result<InputFile> open_input(const Directory& directory, ZStringView name);

/// The identity of an open file.
Result<FileIdentity> file_identity(const File& file);

/// Reads up to `capacity` bytes; 0 means the end of the data.
Result<std::size_t> read_some(const File& file, char* buffer, std::size_t capacity);

/// Hands the pieces, in order, to one system write; returns how many bytes
/// it took, which may be fewer than offered.
Result<std::size_t> write_some(const File& file, std::span<const std::string_view> pieces);

/// Where the next write to `file` (the bundle, emptied when it was opened)
/// goes, where it is a regular file that can be cut back to there later;
/// none where it is not (a FIFO, a terminal, a device) or where the system
/// offers no such way.
std::optional<std::uint64_t> cut_back_point(const File& file);

/// Cuts `file` back to its first `size` bytes and writes on from there.
Status cut_back(const File& file, std::uint64_t size);

/// The canonical path of the entry `name` of `directory` (absolute, links
/// resolved), as the system reports it for the entry opened again.
Result<std::string> canonical_file_path(const Directory& directory, ZStringView name);

// ---- Memory ----------------------------------------------------------------------

/// Memory straight from the system (mmap, VirtualAlloc) for a big buffer
/// that is written through in whole, such as a big file's contents: page
/// aligned, given back to the system whole, and backed with large pages
/// where the system offers them unasked (Linux's transparent huge pages).
/// Owned; given back when destroyed. Move-only.
class MappedMemory {
 public:
  MappedMemory() = default;
  /// What the memory is for: threads' stacks are never in large pages.
  enum class Use : std::uint8_t { kContents, kStacks };
  /// `size` bytes, or nothing (`data()` null) where they cannot be had.
  static MappedMemory map(std::size_t size, Use use = Use::kContents);
  MappedMemory(MappedMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedMemory& operator=(MappedMemory&& other) noexcept {
    if (this != &other) {
      MappedMemory old(std::move(*this));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;
  ~MappedMemory();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedMemory(char* data, std::size_t size) : data_(data), size_(size) {}
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace collect::platform

namespace collect {

/// The kind of any failure: fixed and bare failures carry theirs, an OS
/// failure's comes from the platform's classification of its code.
inline FailureKind failure_kind(const IoFailure& failure) {
  return failure.form() == IoFailure::Form::kOs ? platform::classify_os_code(failure.code())
                                                : failure.fixed_kind();
}

}  // namespace collect
