#include "bundle/bundle.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bundle/write_pieces.h"
#include "common/text.h"

namespace collect {

Status create_directory_chain(std::string_view path) {
  if (path.empty()) return {};
  const Status created = platform::create_directory(path);
  if (created.ok()) return {};
  if (failure_kind(created.failure()) != FailureKind::NotFound) {
    if (platform::is_directory(path)) return {};
    return created.failure();
  }
  const std::optional<std::string_view> parent = platform::parent_path(path);
  if (!parent) return IoFailure::fixed(FailureKind::Uncategorized, kWholeTreeMessage);
  if (const Status made = create_directory_chain(*parent); !made.ok()) return made;
  const Status again = platform::create_directory(path);
  if (again.ok() || platform::is_directory(path)) return {};
  return again.failure();
}

namespace {

constexpr std::string_view kHeaderOpen = "-------------------------------------------\n--- ";
constexpr std::string_view kHeaderClose = " ---\n-------------------------------------------\n";
constexpr std::string_view kBlockEnd = "\n\n";

// The blocks of consecutive small files are handed to the bundle together,
// up to about this many bytes and this many pieces (the most one gather
// write takes): far fewer system writes, and still no copy.
constexpr std::size_t kBatchBytes = 256 * 1024;
// From this size on, a buffer asks for large pages: fewer page faults and
// TLB misses while a big file is read and checked.
constexpr std::size_t kLargeBuffer = 8 * 1024 * 1024;
constexpr std::size_t kMaxPendingPieces = 1024;
constexpr std::size_t kPiecesPerBlock = 6;  // header (four pieces), contents, line feeds
// Room offered to a read when the system does not tell a file's size.
constexpr std::size_t kUnknownSizeRead = 64 * 1024;

IoFailure out_of_memory() { return IoFailure::bare(FailureKind::OutOfMemory); }

// One malloc'd buffer that holds the contents of the blocks not yet handed
// to the bundle, one file after another; reused across files and grown only
// for a larger one.
class ReadArena {
 public:
  ReadArena() = default;
  ReadArena(const ReadArena&) = delete;
  ReadArena& operator=(const ReadArena&) = delete;
  ~ReadArena() { std::free(data_); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for `capacity` bytes, keeping the first `keep`.
  bool reserve(std::size_t capacity, std::size_t keep) {
    if (capacity <= capacity_) return true;
    if (keep == 0) {
      // Nothing to carry over: let the old buffer go first, so that the
      // process never holds both.
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
    }
    char* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ = capacity;
    if (capacity >= kLargeBuffer) platform::advise_large_buffer(data_, capacity_);
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// A directory on the way from the root to the current file's directory.
struct OpenLevel {
  std::uint32_t record;
  std::optional<platform::Directory> handle;  // absent when it could not be opened
  std::string path;
  std::unique_ptr<std::string> canonical_prefix;  // shown text, ending in a separator
  bool canonical_tried = false;
};

class BundleWriter {
 public:
  BundleWriter(const CollectedFiles& files, bool show_headers, const platform::File& bundle)
      : files_(files), show_headers_(show_headers), bundle_(bundle) {
    pieces_.reserve(kMaxPendingPieces);
    if (const auto identity = platform::file_identity(bundle); identity.ok()) {
      bundle_identity_ = identity.value();
    }
  }

  Status write_all() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (const Status written = write_block(i); !written.ok()) {
        // The blocks before the failing file belong in the bundle.
        if (const Status flushed = flush(); !flushed.ok()) return flushed;
        return written;
      }
    }
    return flush();
  }

 private:
  Status write_block(std::size_t i) {
    const CollectedFiles::FileRecord& record = files_.file(i);
    OpenLevel& level = enter_directory(record.directory);
    const std::string_view name = files_.name(record.name);
    platform::join_path(level.path, name, file_path_);

    Result<platform::InputFile> input =
        platform::open_input(level.handle ? &*level.handle : nullptr, name, file_path_);
    if (!input.ok()) return input.failure();
    // The bundle reading itself sees every block written before its turn.
    if (bundle_identity_ && input.value().identity == *bundle_identity_) {
      if (const Status flushed = flush(); !flushed.ok()) return flushed;
    }
    const Result<std::string_view> contents = read_whole(input.value());
    if (!contents.ok()) return contents.failure();
    if (!is_valid_utf8(contents.value())) {
      return IoFailure::fixed(FailureKind::InvalidData, kNotUtf8Message);
    }
    if (show_headers_) {
      const std::size_t mark = pieces_.size();
      pieces_.push_back(kHeaderOpen);
      if (const Status shown = push_canonical_path(level, record, name, input.value().file); !shown.ok()) {
        pieces_.resize(mark);
        return shown;
      }
      pieces_.push_back(kHeaderClose);
    }
    pieces_.push_back(contents.value());
    pieces_.push_back(kBlockEnd);
    if (pieces_.size() + kPiecesPerBlock > kMaxPendingPieces) return flush();
    return {};
  }

  Status push_canonical_path(OpenLevel& level, const CollectedFiles::FileRecord& record,
                             std::string_view name, const platform::File& input) {
    if (!record.is_link && platform::canonical_path_follows_directory()) {
      if (const std::string* prefix = canonical_prefix(level)) {
        pieces_.push_back(*prefix);
        pieces_.push_back(is_valid_utf8(name) ? name : keep_text(platform::display_path(name)));
        return {};
      }
    }
    const Result<std::string> canonical = platform::canonical_file_path(input, file_path_);
    if (!canonical.ok()) return canonical.failure();
    pieces_.push_back(keep_text(platform::display_path(canonical.value())));
    return {};
  }

  // The canonical path text of a level ending in a separator, or
  // null when it cannot be had from the directory.
  const std::string* canonical_prefix(OpenLevel& level) {
    if (!level.canonical_tried) {
      level.canonical_tried = true;
      const CollectedFiles::DirectoryRecord& record = files_.directory(level.record);
      std::optional<std::string> text;
      if (!record.via_link) {
        OpenLevel& parent = *(&level - 1);
        if (const std::string* parent_prefix = canonical_prefix(parent)) {
          text = *parent_prefix + platform::display_path(files_.name(record.name));
        }
      } else if (level.handle) {
        const Result<std::string> resolved =
            platform::canonical_directory_path(*level.handle, level.path);
        if (resolved.ok()) text = platform::display_path(resolved.value());
      }
      if (text) level.canonical_prefix = std::make_unique<std::string>(platform::join_path(*text, ""));
    }
    return level.canonical_prefix.get();
  }

  std::string_view keep_text(std::string text) {
    kept_.push_back(std::make_unique<std::string>(std::move(text)));
    return *kept_.back();
  }

  // Brings the stack of open directories to `directory`, opening each
  // relative to its parent; a level that cannot be opened leaves its files
  // to be opened by their whole path.
  OpenLevel& enter_directory(std::uint32_t directory) {
    if (!levels_.empty() && levels_.back().record == directory) return levels_.back();
    chain_.clear();
    for (std::uint32_t d = directory; d != CollectedFiles::kNoParent; d = files_.directory(d).parent) {
      chain_.push_back(d);
    }
    std::size_t common = 0;
    while (common < levels_.size() && common < chain_.size() &&
           levels_[common].record == chain_[chain_.size() - 1 - common]) {
      ++common;
    }
    while (levels_.size() > common) {
      // Pending pieces may still show this level's path.
      if (levels_.back().canonical_prefix) kept_.push_back(std::move(levels_.back().canonical_prefix));
      levels_.pop_back();
    }
    for (std::size_t k = common; k < chain_.size(); ++k) {
      const std::uint32_t record = chain_[chain_.size() - 1 - k];
      const std::string_view name = files_.name(files_.directory(record).name);
      OpenLevel level{record, std::nullopt, {}, nullptr};
      const platform::Directory* parent = nullptr;
      if (levels_.empty()) {
        level.path = std::string(name);
      } else {
        platform::join_path(levels_.back().path, name, level.path);
        if (levels_.back().handle) parent = &*levels_.back().handle;
      }
      Result<platform::Directory> opened =
          platform::open_directory(parent, name, level.path, platform::DirectoryUse::kOpenEntries);
      if (opened.ok()) level.handle = std::move(opened).value();
      levels_.push_back(std::move(level));
    }
    return levels_.back();
  }

  // Reads the whole input into the arena after the pending blocks.
  Result<std::string_view> read_whole(const platform::InputFile& input) {
    std::size_t wanted = kUnknownSizeRead;
    if (input.remaining) {
      if (*input.remaining >= SIZE_MAX / 2) return out_of_memory();
      // One byte more than the file holds lets the read that finds the end
      // run without growing the arena.
      wanted = static_cast<std::size_t>(*input.remaining) + 1;
    }
    if (arena_.capacity() - used_ < wanted) {
      if (const Status flushed = flush(); !flushed.ok()) return flushed.failure();
      if (!arena_.reserve(std::max(wanted, kBatchBytes), 0)) return out_of_memory();
    }
    std::size_t start = used_;
    std::size_t length = 0;
    for (;;) {
      if (start + length == arena_.capacity()) {
        // The file outgrew what it said it held: move it to the front of
        // the arena, after handing the pending blocks to the bundle.
        if (start > 0) {
          if (const Status flushed = flush(); !flushed.ok()) return flushed.failure();
          std::memmove(arena_.data(), arena_.data() + start, length);
          start = 0;
        }
        if (!arena_.reserve(arena_.capacity() * 2, length)) return out_of_memory();
      }
      const Result<std::size_t> got = platform::read_some(
          input.file, arena_.data() + start + length, arena_.capacity() - start - length);
      if (!got.ok()) return got.failure();
      if (got.value() == 0) break;
      length += got.value();
    }
    used_ = start + length;
    return std::string_view(arena_.data() + start, length);
  }

  Status flush() {
    const Status written = write_pieces(std::span<std::string_view>(pieces_), [this](auto pieces) {
      return platform::write_some(bundle_, pieces);
    });
    pieces_.clear();
    kept_.clear();
    used_ = 0;
    return written;
  }

  const CollectedFiles& files_;
  const bool show_headers_;
  const platform::File& bundle_;
  std::optional<platform::FileIdentity> bundle_identity_;

  std::vector<OpenLevel> levels_;
  std::vector<std::uint32_t> chain_;
  std::string file_path_;

  ReadArena arena_;
  std::size_t used_ = 0;  // arena bytes held by pending blocks
  std::vector<std::string_view> pieces_;
  std::vector<std::unique_ptr<std::string>> kept_;  // texts that pending pieces show
};

}  // namespace

Result<Bundle> write_bundle(std::string_view dir_output, const CollectedFiles& files,
                            bool show_headers) {
  if (const Status made = create_directory_chain(dir_output); !made.ok()) return made.failure();
  Bundle bundle{platform::join_path(dir_output, kBundleName), {}};
  Result<platform::File> created = platform::create_bundle(bundle.path);
  if (!created.ok()) return created.failure();
  bundle.file = std::move(created).value();
  BundleWriter writer(files, show_headers, bundle.file);
  if (const Status written = writer.write_all(); !written.ok()) return written.failure();
  return bundle;
}

}  // namespace collect
