// The platform layer on Windows.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/win32_headers.h"
#include "platform/win_rules.h"

namespace collect::platform {
namespace {

constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011L);
constexpr DWORD kNameSurrogateBit = 0x20000000;
// Codes with this bit come from NTDLL's message table, not the system's.
constexpr DWORD kNtdllMessageBit = 0x10000000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kMaxTransfer = 0xFFFFFFFFu;
constexpr std::size_t kStdoutBufferSize = 1024;
constexpr DWORD kFirstFinalPathBuffer = 512;
constexpr std::size_t kMessageBuffer = 2048;
constexpr int kConsoleUnits = 4096;
// What the listing shows of a file that reading ahead must leave to its
// turn: where a reparse point leads is known only once it is followed, and
// a placeholder may be fetched over the network when opened or read.
constexpr DWORD kOnlyAtItsTurn = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE |
                                 FILE_ATTRIBUTE_RECALL_ON_OPEN |
                                 FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;

IoFailure last_os_failure() { return IoFailure::os(static_cast<std::int32_t>(GetLastError())); }

// A File that is not open holds File::kClosed, the value of
// INVALID_HANDLE_VALUE, so what CreateFileW returns goes into a File as it is.
HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

struct CloseFile {
  static void close(HANDLE handle) { CloseHandle(handle); }
};
struct CloseSearch {
  static void close(HANDLE handle) { FindClose(handle); }
};

// Owns one handle and releases it with the call its kind needs. Move-only.
template <class Closer>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      OwnedHandle old(std::move(*this));
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (valid()) Closer::close(handle_);
  }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

using FileHandle = OwnedHandle<CloseFile>;
using SearchHandle = OwnedHandle<CloseSearch>;

File into_file(FileHandle handle) {
  return File(reinterpret_cast<std::intptr_t>(handle.release()));
}

// What a result of 0 from a call that fills a buffer says.
enum class ZeroResult : std::uint8_t {
  kFailure,              // always a failure
  kFailureWhenErrorSet,  // a failure only with a last error other than 0
};

// Calls a Windows function that fills a UTF-16 buffer, growing the buffer
// as the function asks.
template <class Fill>
Result<std::u16string> fill_utf16(std::size_t initial, ZeroResult zero, Fill fill) {
  std::u16string buffer(initial, u'\0');
  for (;;) {
    // These calls need not set the last error when they succeed.
    SetLastError(0);
    const DWORD got =
        fill(reinterpret_cast<wchar_t*>(buffer.data()), static_cast<DWORD>(buffer.size()));
    const DWORD error = GetLastError();
    if (got == 0 && (error != 0 || zero == ZeroResult::kFailure)) {
      return IoFailure::os(static_cast<std::int32_t>(error));
    }
    if (got == buffer.size() && error == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(buffer.size() * 2);
    } else if (got > buffer.size()) {
      buffer.resize(got);
    } else {
      buffer.resize(got);
      return buffer;
    }
  }
}

Result<std::u16string> full_path_name(const std::u16string& path) {
  return fill_utf16(512, ZeroResult::kFailure, [&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(reinterpret_cast<const wchar_t*>(path.c_str()), size, buffer, nullptr);
  });
}

// A path as handed to the system: UTF-16, prepared, NUL-terminated.
Result<std::u16string> system_path(const std::string& path) {
  return win::prepare_path(wtf8_to_utf16(path), full_path_name);
}

const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// ---- Standard streams ----------------------------------------------------------

Status write_console(HANDLE handle, std::string_view text) {
  for (std::string_view chunk : win::console_chunks(text)) {
    wchar_t units[kConsoleUnits];
    const int count = MultiByteToWideChar(CP_UTF8, 0, chunk.data(), static_cast<int>(chunk.size()),
                                          units, kConsoleUnits);
    if (count == 0) return last_os_failure();
    int done = 0;
    while (done < count) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, units + done, static_cast<DWORD>(count - done), &written,
                         nullptr)) {
        return last_os_failure();
      }
      if (written == 0) return IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage);
      done += static_cast<int>(written);
    }
  }
  return {};
}

Result<std::size_t> nt_write(HANDLE handle, std::string_view bytes) {
  IO_STATUS_BLOCK status{};
  const NTSTATUS result =
      NtWriteFile(handle, nullptr, nullptr, nullptr, &status, const_cast<char*>(bytes.data()),
                  static_cast<ULONG>(std::min(bytes.size(), kMaxTransfer)), nullptr, nullptr);
  if (result < 0) return IoFailure::os(static_cast<std::int32_t>(RtlNtStatusToDosError(result)));
  return static_cast<std::size_t>(status.Information);
}

// Writes to a standard stream unbuffered; a missing handle takes the text.
Status write_standard(DWORD which, std::string_view text) {
  if (text.empty()) return {};
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  Status written;
  if (GetConsoleMode(handle, &mode) && GetConsoleOutputCP() != CP_UTF8) {
    written = write_console(handle, text);
  } else {
    while (!text.empty()) {
      const Result<std::size_t> taken = nt_write(handle, text);
      if (!taken.ok()) {
        written = taken.failure();
        break;
      }
      if (taken.value() == 0) {
        written = IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage);
        break;
      }
      text.remove_prefix(taken.value());
    }
  }
  if (!written.ok() && written.failure().form() == IoFailure::Form::kOs &&
      written.failure().code() == ERROR_INVALID_HANDLE) {
    return {};
  }
  return written;
}

win::LineBuffer& stdout_buffer() {
  static win::LineBuffer buffer(kStdoutBufferSize);
  return buffer;
}

Status to_stdout(std::string_view text) { return write_standard(STD_OUTPUT_HANDLE, text); }

}  // namespace

void start_process() {}

Result<std::vector<std::string>> command_line(int, char**) {
  std::vector<std::u16string> units =
      win::split_command_line(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  if (units.empty()) {
    const Result<std::u16string> module = fill_utf16(
        MAX_PATH, ZeroResult::kFailure,
        [](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); });
    units.push_back(module.ok() ? module.value() : std::u16string());
  }
  std::vector<std::string> operands;
  for (const std::u16string& unit : units) {
    if (has_unpaired_surrogate(unit)) {
      return IoFailure::fixed(FailureKind::InvalidInput, "command line is not valid UTF-8");
    }
    operands.push_back(utf16_to_wtf8(unit));
  }
  return operands;
}

Status write_stream(Stream stream, std::string_view text) {
  if (stream == Stream::kErr) return write_standard(STD_ERROR_HANDLE, text);
  return stdout_buffer().write(text, to_stdout);
}

void flush_streams() { (void)stdout_buffer().flush(to_stdout); }

void exit_process(int status) {
  flush_streams();
  ExitProcess(static_cast<UINT>(status));
}

// ---- Failures ------------------------------------------------------------------

FailureKind classify_os_code(std::int32_t code) { return win::classify_code(code); }

std::string os_message(std::int32_t code) {
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD lookup = static_cast<DWORD>(code);
  HMODULE module = nullptr;
  if ((lookup & kNtdllMessageBit) != 0) {
    module = GetModuleHandleW(L"NTDLL.DLL");
    if (module != nullptr) {
      lookup &= ~kNtdllMessageBit;
      flags |= FORMAT_MESSAGE_FROM_HMODULE;
    }
  }
  wchar_t buffer[kMessageBuffer];
  const DWORD length = FormatMessageW(flags, module, lookup, 0, buffer, kMessageBuffer, nullptr);
  // Read before anything else can change it.
  const DWORD error = GetLastError();
  const std::string shown_code = std::to_string(static_cast<std::int32_t>(lookup));
  if (length == 0) {
    return "OS Error " + shown_code + " (FormatMessageW() returned error " +
           std::to_string(static_cast<std::int32_t>(error)) + ")";
  }
  const std::u16string_view text(reinterpret_cast<const char16_t*>(buffer), length);
  if (has_unpaired_surrogate(text)) {
    return "OS Error " + shown_code + " (FormatMessageW() returned invalid UTF-16)";
  }
  return std::string(trim_trailing_white_space(utf16_to_wtf8(text)));
}

std::int32_t not_found_code() { return ERROR_PATH_NOT_FOUND; }

std::int32_t loop_code() { return ERROR_CANT_RESOLVE_FILENAME; }

// ---- Paths -----------------------------------------------------------------------

void join_path(std::string_view base, std::string_view name, std::string& out) {
  win::join_path(base, name, out);
}

std::string display_path(std::string_view path) { return wtf8_display(path); }

std::optional<std::string_view> parent_path(std::string_view path) {
  return win::parent_path(path);
}

// ---- Handles ---------------------------------------------------------------------

File::~File() {
  if (is_open()) const FileHandle closing(reinterpret_cast<HANDLE>(native_));
}

// ---- Directory test ---------------------------------------------------------------

namespace {

struct Attributes {
  DWORD attributes;
  DWORD tag;
};

bool is_name_surrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag & kNameSurrogateBit) != 0;
}
bool is_name_surrogate(const Attributes& a) { return is_name_surrogate(a.attributes, a.tag); }

// The open that asks for a status: no access rights, so that directories
// and files in use open alike; links followed unless told otherwise.
FileHandle open_for_status(const std::u16string& path, bool follow_links = true) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return FileHandle(CreateFileW(wide(path), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// The record of the path itself from a one-entry search.
std::optional<Attributes> looked_up(const std::u16string& path) {
  WIN32_FIND_DATAW data;
  const SearchHandle search(
      FindFirstFileExW(wide(path), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) return std::nullopt;
  const DWORD tag =
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
  return Attributes{data.dwFileAttributes, tag};
}

std::optional<Attributes> status_of(const std::u16string& path, bool follow_links) {
  const FileHandle handle = open_for_status(path, follow_links);
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      const std::optional<Attributes> record = looked_up(path);
      if (!record || is_name_surrogate(*record)) return std::nullopt;
      return record;
    }
    if (error == ERROR_CANT_ACCESS_FILE && follow_links) {
      const std::optional<Attributes> own = status_of(path, false);
      if (!own || is_name_surrogate(*own)) return std::nullopt;
      return own;
    }
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  Attributes result{info.dwFileAttributes, 0};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag_info;
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag_info,
                                      sizeof tag_info)) {
      return std::nullopt;
    }
    result.tag = tag_info.ReparseTag;
  }
  return result;
}

bool is_directory_at(const std::u16string& path) {
  const std::optional<Attributes> status = status_of(path, true);
  return status && (status->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         !is_name_surrogate(*status);
}

Result<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return last_os_failure();
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

ListedType listed_type(const WIN32_FIND_DATAW& record) {
  if (is_name_surrogate(record.dwFileAttributes, record.dwReserved0)) return ListedType::kLink;
  if ((record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ListedType::kDirectory;
  return ListedType::kFile;
}

}  // namespace

// ---- Directories -------------------------------------------------------------

// Directories are known by their paths: each entry is reached by its whole
// path, so nothing is opened until an entry is.
Result<Directory> open_root(const std::string& path) { return Directory(path); }

Result<Directory> open_child(const Directory& parent, ZStringView name) {
  return Directory(platform::join_path(parent.path(), name));
}

struct Listing::State {
  SearchHandle search;  // none for a listing that is empty from the start
  WIN32_FIND_DATAW record;
  bool record_pending = false;
  std::string name;
};

Listing::Listing(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listing::Listing(Listing&&) noexcept = default;
Listing& Listing::operator=(Listing&&) noexcept = default;
Listing::~Listing() = default;

Result<Listing> list(const Directory& directory) {
  auto state = std::make_unique<Listing::State>();
  const Result<std::u16string> pattern = system_path(platform::join_path(directory.path(), "*"));
  if (!pattern.ok()) return pattern.failure();
  state->search = SearchHandle(FindFirstFileExW(wide(pattern.value()), FindExInfoBasic,
                                                &state->record, FindExSearchNameMatch, nullptr, 0));
  if (!state->search.valid()) {
    const DWORD error = GetLastError();
    // No entry at all, not even "." : an empty listing.
    if (error != ERROR_FILE_NOT_FOUND) return IoFailure::os(static_cast<std::int32_t>(error));
  } else {
    state->record_pending = true;
  }
  return Listing(std::move(state));
}

Result<std::optional<Listing>> list_whole(const File&, std::size_t) {
  return std::optional<Listing>();
}

void restart(Listing&) {}

Result<bool> next_entry(Listing& listing, ListedEntry& entry) {
  Listing::State& state = listing.state();
  for (;;) {
    if (!state.record_pending) {
      if (!state.search.valid()) return false;
      if (!FindNextFileW(state.search.get(), &state.record)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_MORE_FILES) return false;
        return IoFailure::os(static_cast<std::int32_t>(error));
      }
    }
    state.record_pending = false;
    const auto* units = reinterpret_cast<const char16_t*>(state.record.cFileName);
    std::size_t length = 0;
    while (length < MAX_PATH && units[length] != 0) ++length;
    const std::u16string_view name(units, length);
    if (name == u"." || name == u"..") continue;
    state.name = utf16_to_wtf8(name);
    entry.name = state.name;
    entry.type = listed_type(state.record);
    entry.only_at_its_turn = (state.record.dwFileAttributes & kOnlyAtItsTurn) != 0;
    return true;
  }
}

EntryStatus entry_status(const Directory& directory, const ListedEntry& entry) {
  const bool is_link = entry.type == ListedType::kLink;
  const Result<std::u16string> prepared =
      system_path(platform::join_path(directory.path(), entry.name));
  if (!prepared.ok()) return {false, is_link, false};
  const bool is_directory = is_directory_at(prepared.value());
  // Links of other file systems (such as Unix links under Wine) can come
  // without the reparse attribute, so every directory is checked.
  return {is_directory, is_link, is_directory};
}

Result<FileIdentity> directory_identity(const Directory& directory) {
  const Result<std::u16string> prepared = system_path(directory.path());
  if (!prepared.ok()) return prepared.failure();
  const FileHandle handle = open_for_status(prepared.value());
  if (!handle.valid()) return last_os_failure();
  return identity_of(handle.get());
}

std::optional<FileIdentity> held_directory_identity(const Directory&) { return std::nullopt; }

// Each file's canonical path is asked of the system for the file itself.
std::optional<std::string> canonical_prefix(const Directory&) { return std::nullopt; }

// ---- Files ---------------------------------------------------------------------

Status create_directory(const std::string& path) {
  const Result<std::u16string> prepared = system_path(path);
  if (!prepared.ok()) return prepared.failure();
  if (!CreateDirectoryW(wide(prepared.value()), nullptr)) return last_os_failure();
  return {};
}

bool is_directory(const std::string& path) {
  const Result<std::u16string> prepared = system_path(path);
  return prepared.ok() && is_directory_at(prepared.value());
}

Result<File> create_bundle(const std::string& path) {
  const Result<std::u16string> prepared = system_path(path);
  if (!prepared.ok()) return prepared.failure();
  // CreateFileW tells an existing file apart only by setting the last error.
  SetLastError(0);
  FileHandle handle(CreateFileW(wide(prepared.value()), GENERIC_WRITE, kShareAll, nullptr,
                                OPEN_ALWAYS, 0, nullptr));
  if (!handle.valid()) return last_os_failure();
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    FILE_ALLOCATION_INFO allocation{};
    if (!SetFileInformationByHandle(handle.get(), FileAllocationInfo, &allocation,
                                    sizeof allocation)) {
      FILE_END_OF_FILE_INFO end_of_file{};
      if (!SetFileInformationByHandle(handle.get(), FileEndOfFileInfo, &end_of_file,
                                      sizeof end_of_file)) {
        return last_os_failure();
      }
    }
  }
  return into_file(std::move(handle));
}

Result<File> open_null_device() {
  FileHandle handle(
      CreateFileW(L"NUL", GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return last_os_failure();
  return into_file(std::move(handle));
}

bool cuts_back_regular_files() { return false; }

Result<InputFile> open_input(const Directory& directory, ZStringView name) {
  const Result<std::u16string> prepared = system_path(platform::join_path(directory.path(), name));
  if (!prepared.ok()) return prepared.failure();
  FileHandle handle(CreateFileW(wide(prepared.value()), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return last_os_failure();
  InputFile input;
  LARGE_INTEGER size;
  LARGE_INTEGER position;
  const LARGE_INTEGER zero{};
  if (GetFileSizeEx(handle.get(), &size) &&
      SetFilePointerEx(handle.get(), zero, &position, FILE_CURRENT)) {
    input.size =
        static_cast<std::uint64_t>(std::max<LONGLONG>(size.QuadPart - position.QuadPart, 0));
  }
  if (const Result<FileIdentity> identity = identity_of(handle.get()); identity.ok()) {
    input.identity = identity.value();
  }
  input.file = into_file(std::move(handle));
  return input;
}

Result<FileIdentity> file_identity(const File& file) { return identity_of(handle_of(file)); }

namespace {

// A pipe whose writer has gone has no more data to give: the end, not a
// failure.
bool is_end_of_pipe(ULONG code) { return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA; }

}  // namespace

Result<std::size_t> read_some(const File& file, char* buffer, std::size_t capacity) {
  IO_STATUS_BLOCK status{};
  const NTSTATUS result =
      NtReadFile(handle_of(file), nullptr, nullptr, nullptr, &status, buffer,
                 static_cast<ULONG>(std::min(capacity, kMaxTransfer)), nullptr, nullptr);
  if (result == kStatusEndOfFile) return std::size_t{0};
  if (result < 0) {
    const ULONG code = RtlNtStatusToDosError(result);
    if (is_end_of_pipe(code)) return std::size_t{0};
    return IoFailure::os(static_cast<std::int32_t>(code));
  }
  return static_cast<std::size_t>(status.Information);
}

Result<std::size_t> write_some(const File& file, std::span<const std::string_view> pieces) {
  // One piece a call: the pieces are handed over as they come.
  return nt_write(handle_of(file), pieces.front());
}

// Windows reads every file whole before its block is written.
std::optional<std::uint64_t> cut_back_point(const File&) { return std::nullopt; }

Status cut_back(const File&, std::uint64_t) {
  return IoFailure::fixed(FailureKind::Unsupported, "cutting a file back is not supported");
}

MappedMemory MappedMemory::map(std::size_t size, Use) {
  if (size == 0) return {};
  void* data = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (data == nullptr) return {};
  return MappedMemory(static_cast<char*>(data), size);
}

MappedMemory::~MappedMemory() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

Result<std::string> canonical_file_path(const Directory& directory, ZStringView name) {
  const Result<std::u16string> prepared = system_path(platform::join_path(directory.path(), name));
  if (!prepared.ok()) return prepared.failure();
  const FileHandle handle = open_for_status(prepared.value());
  if (!handle.valid()) return last_os_failure();
  const Result<std::u16string> final_name = fill_utf16(
      kFirstFinalPathBuffer, ZeroResult::kFailureWhenErrorSet, [&](wchar_t* buffer, DWORD size) {
        return GetFinalPathNameByHandleW(handle.get(), buffer, size, 0);
      });
  if (!final_name.ok()) return final_name.failure();
  return utf16_to_wtf8(final_name.value());
}

}  // namespace collect::platform
