// The platform layer on Linux and other POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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

#include "common/text.h"
#include "platform/platform.h"

namespace collect::platform {
namespace {

constexpr std::size_t kListingBufferSize = 32 * 1024;
constexpr std::size_t kMaxPiecesPerWrite = IOV_MAX;

IoFailure last_os_failure() { return IoFailure::os(errno); }

// Calls `call` again for as long as it is interrupted by a signal.
template <class Call>
auto retry_on_interrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Views that name files are followed by a NUL in the caller's storage
// (listing records, the collected names, std::string paths).
const char* c_str(std::string_view text) { return text.data(); }

}  // namespace

// ---- Process and standard streams -------------------------------------------

void start_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor is `fd` itself.
      (void)open("/dev/null", O_RDWR);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

Result<std::vector<std::string>> command_line(int argc, char** argv) {
  std::vector<std::string> operands;
  operands.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    std::string_view operand(argv[i]);
    if (!is_valid_utf8(operand)) {
      return IoFailure::fixed(FailureKind::InvalidInput, "command line is not valid UTF-8");
    }
    operands.emplace_back(operand);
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

// ---- Failures ----------------------------------------------------------------

FailureKind classify_os_code(std::int32_t code) {
  switch (code) {
    case ENOENT: return FailureKind::NotFound;
    case EACCES: case EPERM: return FailureKind::PermissionDenied;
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
    case ENOSYS: case EOPNOTSUPP: return FailureKind::Unsupported;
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
  out.assign(base);
  if (!base.empty() && base.back() != '/') out.push_back('/');
  out.append(name);
}

std::string display_path(std::string_view path) { return lossy_utf8(path); }

std::optional<std::string_view> parent_path(std::string_view path) {
  const auto drop_trailing_separators_and_dots = [](std::string_view& p) {
    for (;;) {
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      if (p.size() >= 2 && p.back() == '.' && p[p.size() - 2] == '/') {
        p.remove_suffix(1);
        continue;
      }
      return;
    }
  };
  if (!path.empty() && path.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  drop_trailing_separators_and_dots(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  path = path.substr(0, slash + 1);
  drop_trailing_separators_and_dots(path);
  if (path.size() == 1 && path[0] == '.') return std::string_view();
  return path;
}

// ---- Handles ---------------------------------------------------------------------

File::~File() {
  // close is never retried: the descriptor is gone even when it reports EINTR.
  if (is_open()) ::close(static_cast<int>(native_));
}

// ---- Directories -------------------------------------------------------------

struct Directory::State {
  File fd;
  char* buffer = nullptr;  // getdents64 records, allocated at the first read
  std::size_t position = 0;
  std::size_t end = 0;
  bool at_end = false;

  ~State() { std::free(buffer); }
  int native() const { return static_cast<int>(fd.native()); }
};

Directory::Directory() = default;
Directory::Directory(std::unique_ptr<State> state) : state_(std::move(state)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

Result<Directory> open_directory(const Directory* parent, std::string_view name,
                                 std::string_view path, DirectoryUse) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const int fd = parent != nullptr
                     ? retry_on_interrupt([&] { return openat(parent->state().native(), c_str(name), kFlags); })
                     : retry_on_interrupt([&] { return open(c_str(path), kFlags); });
  if (fd < 0) return last_os_failure();
  auto state = std::make_unique<Directory::State>();
  state->fd = File(fd);
  return Directory(std::move(state));
}

Result<bool> next_entry(Directory& directory, ListedEntry& entry) {
  Directory::State& state = directory.state();
  for (;;) {
    if (state.position == state.end) {
      if (state.at_end) return false;
      if (state.buffer == nullptr) {
        state.buffer = static_cast<char*>(std::malloc(kListingBufferSize));
        if (state.buffer == nullptr) return IoFailure::os(ENOMEM);
      }
      const ssize_t got = retry_on_interrupt(
          [&] { return getdents64(state.native(), state.buffer, kListingBufferSize); });
      if (got < 0) return last_os_failure();
      if (got == 0) {
        state.at_end = true;
        return false;
      }
      state.position = 0;
      state.end = static_cast<std::size_t>(got);
    }
    const auto* record = reinterpret_cast<const dirent64*>(state.buffer + state.position);
    state.position += record->d_reclen;
    const char* name = record->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    entry.name = std::string_view(name);
    entry.type_hint = record->d_type;
    entry.extra_hint = 0;
    return true;
  }
}

EntryStatus entry_status(const Directory& directory, const ListedEntry& entry, std::string_view) {
  const int fd = directory.state().native();
  unsigned type = entry.type_hint;
  if (type == DT_UNKNOWN) {
    struct stat status;
    if (fstatat(fd, c_str(entry.name), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!S_ISLNK(status.st_mode)) return {S_ISDIR(status.st_mode), false};
    type = DT_LNK;
  }
  if (type == DT_DIR) return {true, false};
  if (type != DT_LNK) return {false, false};
  struct stat target;
  if (fstatat(fd, c_str(entry.name), &target, 0) != 0) return {false, true};
  return {S_ISDIR(target.st_mode), true};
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
Result<std::string> resolved_path(int fd, std::string_view path) {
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
  std::string copy(path);
  char* resolved = realpath(copy.c_str(), nullptr);
  if (resolved == nullptr) return last_os_failure();
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

bool listing_shows_every_link() { return true; }

Result<FileIdentity> directory_identity(const Directory& directory) {
  return identity_of_fd(directory.state().native());
}

bool canonical_path_follows_directory() { return true; }

Result<std::string> canonical_directory_path(const Directory& directory, std::string_view path) {
  return resolved_path(directory.state().native(), path);
}

// ---- Files ---------------------------------------------------------------------

Status create_directory(std::string_view path) {
  const std::string copy(path);
  if (mkdir(copy.c_str(), 0777) != 0) return last_os_failure();
  return {};
}

bool is_directory(std::string_view path) {
  const std::string copy(path);
  struct stat status;
  return stat(copy.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Result<File> create_bundle(std::string_view path) {
  const std::string copy(path);
  const int fd = retry_on_interrupt(
      [&] { return open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) return last_os_failure();
  return File(fd);
}

Result<InputFile> open_input(const Directory* directory, std::string_view name,
                             std::string_view path) {
  // Without O_NONBLOCK a FIFO would wait here for a writer.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const int fd = directory != nullptr
                     ? retry_on_interrupt([&] { return openat(directory->state().native(), c_str(name), kFlags); })
                     : retry_on_interrupt([&] { return open(c_str(path), kFlags); });
  if (fd < 0) return last_os_failure();
  InputFile input{File(fd), std::nullopt, {}};
  struct stat status;
  if (fstat(fd, &status) != 0) return last_os_failure();
  if (!S_ISREG(status.st_mode)) {
    return IoFailure::fixed(FailureKind::InvalidInput, "not a regular file");
  }
  // A file just opened is read from its start.
  input.remaining = static_cast<std::uint64_t>(status.st_size);
  input.identity = identity_of(status);
  return input;
}

Result<FileIdentity> file_identity(const File& file) {
  return identity_of_fd(static_cast<int>(file.native()));
}

Result<std::size_t> read_some(const File& file, char* buffer, std::size_t capacity) {
  const ssize_t got = retry_on_interrupt(
      [&] { return read(static_cast<int>(file.native()), buffer, std::min<std::size_t>(capacity, SSIZE_MAX)); });
  if (got < 0) return last_os_failure();
  return static_cast<std::size_t>(got);
}

Result<std::size_t> write_some(const File& file, std::span<const std::string_view> pieces) {
  iovec vectors[kMaxPiecesPerWrite];
  const std::size_t count = std::min(pieces.size(), kMaxPiecesPerWrite);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<char*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  const ssize_t written = retry_on_interrupt(
      [&] { return writev(static_cast<int>(file.native()), vectors, static_cast<int>(count)); });
  if (written < 0) return last_os_failure();
  return static_cast<std::size_t>(written);
}

void advise_large_buffer(void* data, std::size_t size) {
  constexpr std::uintptr_t kLargePage = 2 * 1024 * 1024;
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePage - 1);
  // Only a hint: where large pages are not to be had, nothing changes.
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

Result<std::string> canonical_file_path(const File& file, std::string_view path) {
  return resolved_path(static_cast<int>(file.native()), path);
}

}  // namespace collect::platform
