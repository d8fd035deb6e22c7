// What working ahead asks of Windows: the drive a tree lies on, each file
// opened by the path its turn opens it by, and threads of the standard
// library. Directories are known there by their paths, so nothing is
// listed ahead.

#include <algorithm>
#include <bit>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ahead/ahead_system.h"
#include "common/text.h"
#include "platform/win32_headers.h"
#include "platform/win_rules.h"

namespace collect::ahead {
namespace {

// Handles have no limit of their own there: the process runs out of memory
// first.
constexpr std::size_t kSpareHandles = std::size_t{1} << 24;

// What the handle's own information must not show of a file read ahead:
// the listing's attributes may be older than the file.
constexpr DWORD kNotAPlainFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                 FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_OPEN |
                                 FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;

bool want_of_room(std::int32_t code) {
  switch (code) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_COMMITMENT_LIMIT: return true;
    default: return false;
  }
}

// The whole path of `path`, made by text alone: GetFullPathNameW joins it
// with the current directory and asks no file system whether it exists.
std::optional<std::u16string> full_path_of(const std::string& path) {
  const std::u16string wide = wtf8_to_utf16(path);
  std::u16string full(512, u'\0');
  for (;;) {
    const DWORD got = GetFullPathNameW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                                       static_cast<DWORD>(full.size()),
                                       reinterpret_cast<wchar_t*>(full.data()), nullptr);
    if (got == 0) return std::nullopt;
    if (got < full.size()) {
      full.resize(got);
      return full;
    }
    full.resize(got);
  }
}

// Whether the tree at `root_path` lies on a fixed disk or a RAM disk, by
// its path and its drive's type alone: a share, a device or a volume named
// otherwise than by its drive letter is none. GetDriveTypeW is asked of the
// drive's root, never of the tree.
bool on_a_local_disk(const std::string& root_path) {
  const std::optional<std::u16string> full = full_path_of(root_path);
  if (!full) return false;
  const std::optional<std::u16string> drive = win::drive_root(*full);
  if (!drive) return false;
  const UINT type = GetDriveTypeW(reinterpret_cast<const wchar_t*>(drive->c_str()));
  return type == DRIVE_FIXED || type == DRIVE_RAMDISK;
}

// The processors the process may run on.
unsigned processors_to_spare() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

// Whether the way from the root `root` down to `directory` passes no
// directory reached through a link: one may lead off the root's drive.
bool beneath_by_no_link(const CollectedFiles& files, DirectoryId root, DirectoryId directory) {
  while (files.depth(directory) > 0) {
    if (files.through_link(directory)) return false;
    directory = *files.parent(directory);
  }
  return directory == root;
}

// A reader's way to the files: each opened by the path its turn opens it
// by, with the same access, sharing and disposition, and kept only where
// the handle's own information shows a plain file. The directory's path,
// and whether it lies beneath the root by no link, are made once for all
// its files in a row.
class ByTheTurnsPath final : public FileOpener {
 public:
  explicit ByTheTurnsPath(DirectoryId root) : root_(root) {}

  Opened open(const CollectedFiles& files, const CollectedFile& file) override {
    if (file.is_link || file.only_at_its_turn) return {};
    if (in_ != file.directory) {
      in_.reset();
      directory_ = beneath_by_no_link(files, root_, file.directory)
                       ? std::optional<platform::Directory>(files.path(file.directory))
                       : std::nullopt;
      in_ = file.directory;
    }
    if (!directory_) return {};
    Result<platform::InputFile> input = platform::open_input(*directory_, file.name);
    if (!input.ok()) {
      const IoFailure& failure = input.failure();
      const bool refused = failure.form() == IoFailure::Form::kOs && want_of_room(failure.code());
      return {refused ? Opening::kStop : Opening::kAtTurn, {}, std::nullopt};
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(input.value().file.native());
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & kNotAPlainFile) != 0) {
      return {};
    }
    input.value().size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return {Opening::kOpened, std::move(input).value(), std::nullopt};
  }

  // Whether a read would wait for a disk cannot be told without reading.
  bool waits_for_a_disk(const platform::InputFile&) override { return false; }

 private:
  DirectoryId root_;
  std::optional<DirectoryId> in_;                 // the directory `directory_` is for
  std::optional<platform::Directory> directory_;  // none where it is not to be read from
};

class ReadOnALocalDisk final : public ReadOffer {
 public:
  explicit ReadOnALocalDisk(DirectoryId root) : root_(root), processors_(processors_to_spare()) {}

  std::size_t spare_descriptors() const override { return kSpareHandles; }
  unsigned processors() const override { return processors_; }
  // The table of handles grows as it needs to without holding threads up.
  void reserve_descriptors(std::size_t) override {}
  std::unique_ptr<FileOpener> opener() const override {
    return std::make_unique<ByTheTurnsPath>(root_);
  }

 private:
  DirectoryId root_;
  unsigned processors_;
};

}  // namespace

std::unique_ptr<ReadOffer> read_offer_for(const CollectedFiles& files, DirectoryId root) {
  if (!on_a_local_disk(std::string(files.name(root).view()))) return nullptr;
  return std::make_unique<ReadOnALocalDisk>(root);
}

// Directories are reached by their paths, with no handle to list them by.
std::unique_ptr<ListOffer> list_offer_for(const std::string&) { return nullptr; }

// ---- Threads ---------------------------------------------------------------------

struct Threads::State {
  std::thread first;
  std::vector<std::thread> others;  // started by the first, before it runs
};

Threads::Threads() : state_(std::make_unique<State>()) {}

Threads::~Threads() { join(); }

bool Threads::start(unsigned count, void (*run)(void*), void* argument) {
  State& state = *state_;
  if (count == 0) return false;
  try {
    state.others.reserve(count - 1);
    // The first starts the others: the caller's processor is the writer's.
    state.first = std::thread([&state, count, run, argument] {
      for (unsigned at = 1; at < count; ++at) {
        try {
          state.others.emplace_back(run, argument);
        } catch (const std::system_error&) {
          break;
        }
      }
      run(argument);
    });
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void Threads::join() {
  State& state = *state_;
  // Once the first has ended, it has started all the others it could.
  if (state.first.joinable()) state.first.join();
  for (std::thread& other : state.others) other.join();
  state.others.clear();
}

}  // namespace collect::ahead
