// The platform layer on Linux: directory listings come from getdents64,
// canonical paths from /proc/self/fd, and names are opened with O_PATH.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/posix_retry.h"

namespace collect::platform {
namespace {

// A listing's room for records starts small and doubles while a read
// fills it: the walk holds one for each level it is in, and most
// directories hold a few dozen entries.
constexpr std::size_t kFirstListingBuffer = 2 * 1024;
constexpr std::size_t kLargestListingBuffer = 32 * 1024;
// Room for the longest record, so that a read never finds too little.
constexpr std::size_t kRoomForARecord = 512;
constexpr std::size_t kMaxPiecesPerWrite = IOV_MAX;

IoFailure last_os_failure() { return IoFailure::os(errno); }

}  // namespace

// ---- Process and standard streams -------------------------------------------

void start_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor is `fd` itself. Without a null device a
      // handle that carries no data holds the place: a write to it fails as
      // to a closed stream, and the text is dropped.
      if (open("/dev/null", O_RDWR) < 0) (void)open("/", O_PATH);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // A bundle that reaches the file-size limit is a write failure (EFBIG),
  // reported with the blocks before it kept, not a process killed.
  signal(SIGXFSZ, SIG_IGN);
#ifdef M_TRIM_THRESHOLD
  // The walk frees a listing's records each time it leaves a directory; a
  // heap given back to the system at every such step is taken again at the
  // next one, a pair of calls and fresh page faults each time.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

Result<std::vector<std::string>> command_line(int argc, char** argv) {
  std::vector<std::string> operands(argv, argv + argc);
  for (const std::string& operand : operands) {
    if (!is_valid_utf8(operand)) {
      return IoFailure::fixed(FailureKind::InvalidInput, "command line is not valid UTF-8");
    }
  }
  return operands;
}

Status write_stream(Stream stream, std::string_view text) {
  const int fd = stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t written = retry_on_interrupt([&] { return write(fd, text.data(), text.size()); });
    if (written < 0) {
      if (errno == EBADF) return {};
      return last_os_failure();
    }
    if (written == 0) return IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void flush_streams() {}

void exit_process(int status) {
  flush_streams();
  std::exit(status);
}

// ---- Failures ----------------------------------------------------------------

FailureKind classify_os_code(std::int32_t code) {
  switch (code) {
    case ENOENT: return FailureKind::NotFound;
    case EACCES:
    case EPERM: return FailureKind::PermissionDenied;
    case ECONNREFUSED: return FailureKind::ConnectionRefused;
    case ECONNRESET: return FailureKind::ConnectionReset;
    case EHOSTUNREACH: return FailureKind::HostUnreachable;
    case ENETUNREACH: return FailureKind::NetworkUnreachable;
    case ECONNABORTED: return FailureKind::ConnectionAborted;
    case ENOTCONN: return FailureKind::NotConnected;
    case EADDRINUSE: return FailureKind::AddrInUse;
    case EADDRNOTAVAIL: return FailureKind::AddrNotAvailable;
    case ENETDOWN: return FailureKind::NetworkDown;
    case EPIPE: return FailureKind::BrokenPipe;
    case EEXIST: return FailureKind::AlreadyExists;
    case EAGAIN: return FailureKind::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return FailureKind::WouldBlock;
#endif
    case ENOTDIR: return FailureKind::NotADirectory;
    case EISDIR: return FailureKind::IsADirectory;
    case ENOTEMPTY: return FailureKind::DirectoryNotEmpty;
    case EROFS: return FailureKind::ReadOnlyFilesystem;
    case ELOOP: return FailureKind::FilesystemLoop;
    case ESTALE: return FailureKind::StaleNetworkFileHandle;
    case EINVAL: return FailureKind::InvalidInput;
    case ETIMEDOUT: return FailureKind::TimedOut;
    case ENOSPC: return FailureKind::StorageFull;
    case ESPIPE: return FailureKind::NotSeekable;
    case EDQUOT: return FailureKind::QuotaExceeded;
    case EFBIG: return FailureKind::FileTooLarge;
    case EBUSY: return FailureKind::ResourceBusy;
    case ETXTBSY: return FailureKind::ExecutableFileBusy;
    case EDEADLK: return FailureKind::Deadlock;
    case EXDEV: return FailureKind::CrossesDevices;
    case EMLINK: return FailureKind::TooManyLinks;
    case ENAMETOOLONG: return FailureKind::InvalidFilename;
    case E2BIG: return FailureKind::ArgumentListTooLong;
    case EINTR: return FailureKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return FailureKind::Unsupported;
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP: return FailureKind::Unsupported;
#endif
    case ENOMEM: return FailureKind::OutOfMemory;
    case EINPROGRESS: return FailureKind::InProgress;
    default: return FailureKind::Uncategorized;
  }
}

std::string os_message(std::int32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(trim_trailing_white_space(lossy_utf8(text)));
}

std::int32_t not_found_code() { return ENOENT; }

std::int32_t loop_code() { return ELOOP; }

// ---- Paths -----------------------------------------------------------------------

void join_path(std::string_view base, std::string_view name, std::string& out) {
  // Exactly the room the path takes: the walk keeps one for each level.
  out.reserve(base.size() + 1 + name.size());
  out.assign(base);
  if (!base.empty() && base.back() != '/') out.push_back('/');
  out.append(name);
}

std::string display_path(std::string_view path) { return lossy_utf8(path); }

std::optional<std::string_view> parent_path(std::string_view path) {
  if (!path.empty() && path.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The last component goes, "." included.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  path = path.substr(0, slash + 1);
  // Then the slashes and "." components before it.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return std::string_view();
    if (!path.ends_with("/.")) return path;
    path.remove_suffix(1);
  }
}

// ---- Handles ---------------------------------------------------------------------

File::~File() {
  // close is never retried: the descriptor is gone even when it reports EINTR.
  if (is_open()) ::close(static_cast<int>(native_));
}

// ---- Directories -------------------------------------------------------------

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int descriptor(const File& file) { return static_cast<int>(file.native()); }

// Where an entry of `directory` is reached: by name from its descriptor, or
// by its whole path (into `scratch`) for a directory known by its path.
struct EntryAt {
  int base;
  const char* name;
};
EntryAt entry_at(const Directory& directory, ZStringView name, std::string& scratch) {
  if (directory.handle().is_open()) return {descriptor(directory.handle()), name.c_str()};
  join_path(directory.path(), name, scratch);
  return {AT_FDCWD, scratch.c_str()};
}

Result<Directory> open_directory_at(int base, const char* name, std::string path) {
  const int fd = retry_on_interrupt([&] { return openat(base, name, kDirectoryFlags); });
  if (fd < 0) return last_os_failure();
  return Directory(std::move(path), File(fd));
}

ListedType listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_UNKNOWN: return ListedType::kUnknown;
    case DT_DIR: return ListedType::kDirectory;
    case DT_REG: return ListedType::kFile;
    case DT_LNK: return ListedType::kLink;
    default: return ListedType::kOther;
  }
}

}  // namespace

Result<Directory> open_root(const std::string& path) {
  return open_directory_at(AT_FDCWD, path.c_str(), path);
}

Result<Directory> open_child(const Directory& parent, ZStringView name) {
  std::string scratch;
  const EntryAt at = entry_at(parent, name, scratch);
  return open_directory_at(at.base, at.name, join_path(parent.path(), name));
}

struct Listing::State {
  int fd = -1;  // the listed directory's, or `own`'s; none for a listing read whole
  File own;     // opened for the listing of a directory known by its path
  std::size_t position = 0;
  std::size_t end = 0;
  bool at_end = false;
  std::size_t capacity = 0;
  std::unique_ptr<char[]> records;  // getdents64 records
};

Listing::Listing(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listing::Listing(Listing&&) noexcept = default;
Listing& Listing::operator=(Listing&&) noexcept = default;
Listing::~Listing() = default;

namespace {

std::unique_ptr<Listing::State> listing_state(std::size_t capacity) {
  std::unique_ptr<Listing::State> state(new (std::nothrow) Listing::State);
  if (state == nullptr) return nullptr;
  state->records.reset(new (std::nothrow) char[capacity]);
  if (state->records == nullptr) return nullptr;
  state->capacity = capacity;
  return state;
}

// Before the next read of a listing whose last read filled its room, all
// of whose records have been taken: twice the room, where memory allows.
void grow_listing(Listing::State& state) {
  if (state.capacity - state.end >= kRoomForARecord || state.capacity >= kLargestListingBuffer) {
    return;
  }
  const std::size_t capacity = state.capacity * 2;
  std::unique_ptr<char[]> records(new (std::nothrow) char[capacity]);
  if (records == nullptr) return;
  state.records = std::move(records);
  state.capacity = capacity;
}

}  // namespace

Result<Listing> list(const Directory& directory) {
  std::unique_ptr<Listing::State> state = listing_state(kFirstListingBuffer);
  if (state == nullptr) return IoFailure::os(ENOMEM);
  if (!directory.handle().is_open()) {
    const int fd =
        retry_on_interrupt([&] { return open(directory.path().c_str(), kDirectoryFlags); });
    if (fd < 0) return last_os_failure();
    state->own = File(fd);
  }
  state->fd = descriptor(directory.handle().is_open() ? directory.handle() : state->own);
  return Listing(std::move(state));
}

Result<std::optional<Listing>> list_whole(const File& directory, std::size_t most_bytes) {
  constexpr std::size_t kFirstCapacity = 4096;
  // Whatever has been read is read again by a listing made by `list`.
  const auto rewound = [&](Result<std::optional<Listing>> outcome) {
    if (lseek(descriptor(directory), 0, SEEK_SET) != 0) {
      return Result<std::optional<Listing>>(last_os_failure());
    }
    return outcome;
  };
  std::unique_ptr<Listing::State> state = listing_state(kFirstCapacity);
  if (state == nullptr) return IoFailure::os(ENOMEM);
  state->at_end = true;
  for (;;) {
    if (state->capacity - state->end < kRoomForARecord) {
      const std::size_t capacity = state->capacity * 2;
      if (capacity > most_bytes) return rewound(std::optional<Listing>());
      std::unique_ptr<char[]> records(new (std::nothrow) char[capacity]);
      if (records == nullptr) return rewound(IoFailure::os(ENOMEM));
      std::memcpy(records.get(), state->records.get(), state->end);
      state->records = std::move(records);
      state->capacity = capacity;
    }
    const ssize_t got = retry_on_interrupt([&] {
      return getdents64(descriptor(directory), state->records.get() + state->end,
                        state->capacity - state->end);
    });
    if (got < 0) {
      if (errno == ENOMEM) return rewound(last_os_failure());
      return rewound(std::optional<Listing>());
    }
    if (got == 0) break;
    state->end += static_cast<std::size_t>(got);
  }
  return std::optional<Listing>(Listing(std::move(state)));
}

void restart(Listing& listing) { listing.state().position = 0; }

Result<bool> next_entry(Listing& listing, ListedEntry& entry) {
  Listing::State& state = listing.state();
  for (;;) {
    if (state.position == state.end) {
      if (state.at_end) return false;
      grow_listing(state);
      const ssize_t got = retry_on_interrupt(
          [&] { return getdents64(state.fd, state.records.get(), state.capacity); });
      if (got < 0) return last_os_failure();
      if (got == 0) {
        state.at_end = true;
        return false;
      }
      state.position = 0;
      state.end = static_cast<std::size_t>(got);
    }
    const auto* record = reinterpret_cast<const dirent64*>(state.records.get() + state.position);
    state.position += record->d_reclen;
    const char* name = record->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    entry.name = ZStringView::terminated(name, std::strlen(name));
    entry.type = listed_type(record->d_type);
    return true;
  }
}

EntryStatus entry_status(const Directory& directory, const ListedEntry& entry) {
  std::string scratch;
  const EntryAt at = entry_at(directory, entry.name, scratch);
  ListedType type = entry.type;
  if (type == ListedType::kUnknown) {
    struct stat status;
    if (fstatat(at.base, at.name, &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISLNK(status.st_mode)) return {S_ISDIR(status.st_mode), false, false};
    type = ListedType::kLink;
  }
  if (type == ListedType::kDirectory) return {true, false, false};
  if (type != ListedType::kLink) return {};
  // Only a link can lead back up the tree: the listing marks every one.
  struct stat target;
  if (fstatat(at.base, at.name, &target, 0) != 0) return {false, true, false};
  return {S_ISDIR(target.st_mode), true, S_ISDIR(target.st_mode)};
}

namespace {

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

Result<FileIdentity> identity_of_fd(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return last_os_failure();
  return identity_of(status);
}

// The path of an open descriptor as the system resolved it, or, where that
// cannot be had, realpath(3) of `path`.
Result<std::string> resolved_path(int fd, const std::string& path) {
  if (fd >= 0) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    for (;;) {
      const ssize_t length = readlink(link.c_str(), target.data(), target.size());
      if (length < 0) break;
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        // An unlinked file or a pseudo file has no path to show.
        if (target.empty() || target[0] != '/' || target.ends_with(" (deleted)")) break;
        return target;
      }
      target.resize(target.size() * 2);
    }
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_os_failure();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

Result<FileIdentity> directory_identity(const Directory& directory) {
  if (directory.handle().is_open()) return identity_of_fd(descriptor(directory.handle()));
  struct stat status;
  if (stat(directory.path().c_str(), &status) != 0) return last_os_failure();
  return identity_of(status);
}

std::optional<FileIdentity> held_directory_identity(const Directory& directory) {
  if (!directory.handle().is_open()) return std::nullopt;
  const Result<FileIdentity> identity = identity_of_fd(descriptor(directory.handle()));
  if (!identity.ok()) return std::nullopt;
  return identity.value();
}

std::optional<std::string> canonical_prefix(const Directory& directory) {
  const int fd = directory.handle().is_open() ? descriptor(directory.handle()) : -1;
  const Result<std::string> resolved = resolved_path(fd, directory.path());
  if (!resolved.ok()) return std::nullopt;
  return join_path(display_path(resolved.value()), "");
}

// ---- Files ---------------------------------------------------------------------

Status create_directory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) return last_os_failure();
  return {};
}

bool is_directory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Result<File> create_bundle(const std::string& path) {
  const int fd = retry_on_interrupt(
      [&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) return last_os_failure();
  return File(fd);
}

Result<File> open_null_device() {
  const int fd = retry_on_interrupt([] { return open("/dev/null", O_WRONLY | O_CLOEXEC); });
  if (fd < 0) return last_os_failure();
  return File(fd);
}

bool cuts_back_regular_files() { return true; }

Result<InputFile> open_input(const Directory& directory, ZStringView name) {
  // Without O_NONBLOCK a FIFO would wait here for a writer.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  std::string scratch;
  const EntryAt at = entry_at(directory, name, scratch);
  File file(retry_on_interrupt([&] { return openat(at.base, at.name, kFlags); }));
  if (!file.is_open()) return last_os_failure();
  struct stat status;
  if (fstat(descriptor(file), &status) != 0) return last_os_failure();
  if (!S_ISREG(status.st_mode)) {
    return IoFailure::fixed(FailureKind::InvalidInput, "not a regular file");
  }
  return InputFile{std::move(file), static_cast<std::uint64_t>(status.st_size),
                   identity_of(status)};
}

Result<FileIdentity> file_identity(const File& file) { return identity_of_fd(descriptor(file)); }

Result<std::size_t> read_some(const File& file, char* buffer, std::size_t capacity) {
  const ssize_t got = retry_on_interrupt(
      [&] { return read(descriptor(file), buffer, std::min<std::size_t>(capacity, SSIZE_MAX)); });
  if (got < 0) return last_os_failure();
  return static_cast<std::size_t>(got);
}

std::optional<std::uint64_t> cut_back_point(const File& file) {
  struct stat status;
  if (fstat(descriptor(file), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // The bundle was emptied when it was opened, so it may be cut: asking
  // again here would cost every large file a wait for its file system.
  const off_t position = lseek(descriptor(file), 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  return static_cast<std::uint64_t>(position);
}

Status cut_back(const File& file, std::uint64_t size) {
  const off_t at = static_cast<off_t>(size);
  if (retry_on_interrupt([&] { return ftruncate(descriptor(file), at); }) != 0 ||
      lseek(descriptor(file), at, SEEK_SET) < 0) {
    return last_os_failure();
  }
  return {};
}

Result<std::size_t> write_some(const File& file, std::span<const std::string_view> pieces) {
  iovec vectors[kMaxPiecesPerWrite];
  const std::size_t count = std::min(pieces.size(), kMaxPiecesPerWrite);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<char*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  const ssize_t written = retry_on_interrupt(
      [&] { return writev(descriptor(file), vectors, static_cast<int>(count)); });
  if (written < 0) return last_os_failure();
  return static_cast<std::size_t>(written);
}

MappedMemory MappedMemory::map(std::size_t size, Use use) {
  const int flags =
      MAP_PRIVATE | MAP_ANONYMOUS | (use == Use::kStacks ? MAP_STACK | MAP_NORESERVE : 0);
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (data == MAP_FAILED) return {};
  // Only a hint: two page faults for a large page rather than one for every
  // 4 KiB the buffer first touches; where they are not to be had, nothing
  // changes.
  if (use == Use::kContents) (void)madvise(data, size, MADV_HUGEPAGE);
  return MappedMemory(static_cast<char*>(data), size);
}

MappedMemory::~MappedMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

Result<std::string> canonical_file_path(const Directory& directory, ZStringView name) {
  // A handle that only names the file: nothing of it is read or opened.
  constexpr int kFlags = O_PATH | O_CLOEXEC;
  std::string scratch;
  const EntryAt at = entry_at(directory, name, scratch);
  const File opened(retry_on_interrupt([&] { return openat(at.base, at.name, kFlags); }));
  if (!opened.is_open()) return last_os_failure();
  return resolved_path(descriptor(opened), join_path(directory.path(), name));
}

}  // namespace collect::platform
