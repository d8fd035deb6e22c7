#include "bundle/bundle.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "bundle/block_sink.h"
#include "common/text.h"
#include "discovery/directory_chain.h"

namespace collect {

Status create_directory_chain(const std::string& path) {
  if (path.empty()) return {};
  const Status created = platform::create_directory(path);
  if (created.ok()) return {};
  if (failure_kind(created.failure()) != FailureKind::NotFound) {
    if (platform::is_directory(path)) return {};
    return created.failure();
  }
  const std::optional<std::string_view> parent = platform::parent_path(path);
  if (!parent) return IoFailure::fixed(FailureKind::Uncategorized, kWholeTreeMessage);
  if (const Status made = create_directory_chain(std::string(*parent)); !made.ok()) return made;
  const Status again = platform::create_directory(path);
  if (again.ok() || platform::is_directory(path)) return {};
  return again.failure();
}

namespace {

// Room offered to a read when the system does not tell a file's size.
constexpr std::size_t kUnknownSizeRead = 64 * 1024;
// The most one read takes, so that what it brings is checked while it is
// still in the cache.
constexpr std::size_t kReadPiece = 256 * 1024;

// Writes the blocks of the collected files, one after another, into the
// sink that gathers them for the bundle.
class BundleWriter {
 public:
  BundleWriter(const CollectedFiles& files, bool show_headers, const platform::File& bundle)
      : files_(files),
        show_headers_(show_headers),
        sink_([&bundle](std::span<const std::string_view> pieces) {
          return platform::write_some(bundle, pieces);
        }) {
    if (const auto identity = platform::file_identity(bundle); identity.ok())
      bundle_identity_ = identity.value();
  }

  Status write_all() {
    window_ = platform::InputWindow::open();
    CollectedFiles::Iterator next_offer = files_.begin();
    for (const CollectedFiles::File& file : files_) {
      offer_ahead(next_offer);
      std::optional<platform::ReadAhead> read_ahead;
      if (window_) read_ahead = window_->take();
      if (const Status written = write_block(file, std::move(read_ahead)); !written.ok()) {
        // The blocks before the failing file belong in the bundle.
        sink_.drop_contents();
        if (const Status flushed = sink_.flush(); !flushed.ok()) return flushed;
        return written;
      }
    }
    return sink_.flush();
  }

 private:
  // Keeps the window full with the files after the one being written.
  void offer_ahead(CollectedFiles::Iterator& next) {
    if (!window_) return;
    while (next != files_.end() && window_->has_room()) {
      const CollectedFiles::File file = *next++;
      if (!shown_regular(file)) {
        window_->pass();
        continue;
      }
      window_->offer(ahead_.enter(files_, file.directory).directory, file.name);
    }
  }

  // Whether the listing showed the file as regular and it cannot be the
  // bundle, which is only read once the blocks before it are written: such
  // a file may be read before its status is asked.
  bool shown_regular(const CollectedFiles::File& file) const {
    if (!file.is_regular || file.name.view() == kBundleName) return false;
    return !bundle_identity_ || file.serial != bundle_identity_->index;
  }

  // Reads the file whole and checks it (or takes what the window read of
  // it), and only then adds its block: nothing of a file that fails is
  // written.
  Status write_block(const CollectedFiles::File& file,
                     std::optional<platform::ReadAhead> read_ahead) {
    chain_.enter(files_, file.directory, &ahead_, true);
    const Result<bool> text = read_ahead ? take_contents(*read_ahead) : read_plainly(file);
    if (!text.ok()) return text.failure();
    if (!text.value()) return IoFailure::fixed(FailureKind::InvalidData, kNotUtf8Message);
    if (!show_headers_) return sink_.append_block({});
    HeaderPath path;
    if (const Status shown = header_path(file, path); !shown.ok()) return shown;
    return sink_.append_block(path.parts());
  }

  // The canonical path a header shows, in one or two parts, with the text
  // it needs of its own.
  struct HeaderPath {
    std::string_view part[2];
    std::size_t count = 0;
    std::string text;
    std::span<const std::string_view> parts() const { return {part, count}; }
  };

  // A file that is not a link has its directory's canonical path and its
  // name; any other file's is asked of the system.
  Status header_path(const CollectedFiles::File& file, HeaderPath& path) {
    if (const std::string* prefix = file.is_link ? nullptr : canonical_prefix(chain_.size() - 1)) {
      path.part[path.count++] = *prefix;
      path.part[path.count++] = shown_text(file.name, path.text);
      return {};
    }
    Result<std::string> resolved = platform::canonical_file_path(current_directory(), file.name);
    if (!resolved.ok()) return resolved.failure();
    path.text = std::move(resolved).value();
    if (!is_valid_utf8(path.text)) path.text = platform::display_path(path.text);
    path.part[path.count++] = path.text;
    return {};
  }

  // A name as text: as it is when it is valid text, else shown in
  // `storage`.
  static std::string_view shown_text(std::string_view name, std::string& storage) {
    if (is_valid_utf8(name)) return name;
    storage = platform::display_path(name);
    return storage;
  }

  // The canonical path of the chain's directory at `depth` as text ending in
  // a separator, or null when it cannot be had from the directories. A
  // directory reached through a link (or a root) asks the system; any other
  // takes the one above it and adds its name. Formed without recursion, and
  // kept only for the levels that asked.
  const std::string* canonical_prefix(std::size_t depth) {
    DirectoryChain::Level& level = chain_.at(depth);
    if (!level.canonical_known) {
      std::size_t from = depth;
      while (!chain_.at(from).canonical_known && !files_.through_link(chain_.at(from).id)) --from;
      DirectoryChain::Level& base = chain_.at(from);
      if (!base.canonical_known) {
        base.canonical_prefix = platform::canonical_prefix(chain_.directory(files_, from));
        base.canonical_known = true;
      }
      std::optional<std::string> prefix = base.canonical_prefix;
      std::string named;
      for (std::size_t below = from + 1; prefix && below <= depth; ++below) {
        named = *prefix;
        named.append(platform::display_path(files_.name(chain_.at(below).id)));
        platform::join_path(named, "", *prefix);
      }
      level.canonical_prefix = std::move(prefix);
      level.canonical_known = true;
    }
    return level.canonical_prefix ? &*level.canonical_prefix : nullptr;
  }

  // The directory of the file being written, opened if need be.
  const platform::Directory& current_directory() {
    return chain_.directory(files_, chain_.size() - 1);
  }

  // Opens the file and reads it at its turn; says whether it is text.
  Result<bool> read_plainly(const CollectedFiles::File& file) {
    Result<platform::InputFile> input =
        platform::open_input(current_directory(), file.name, shown_regular(file));
    if (!input.ok()) return input.failure();
    // The bundle reading itself sees every block written before its turn.
    if (bundle_identity_ && input.value().identity == *bundle_identity_) {
      if (const Status flushed = sink_.flush(); !flushed.ok()) return flushed.failure();
    }
    return read_whole(input.value());
  }

  // The contents the window read, as the next block's; says whether they
  // are text.
  Result<bool> take_contents(const platform::ReadAhead& read_ahead) {
    const Result<std::span<char>> room = sink_.contents_room(read_ahead.size);
    if (!room.ok()) return room.failure();
    std::memcpy(room.value().data(), read_ahead.data, read_ahead.size);
    sink_.add_contents(read_ahead.size);
    return is_valid_utf8(sink_.contents());
  }

  // Reads the whole input into the sink as the next block's contents and
  // says whether they are UTF-8. A big file is read and checked a piece at
  // a time, each piece while it is still in the cache; a read failure
  // comes back even when what came before it was not text.
  Result<bool> read_whole(platform::InputFile& input) {
    Utf8Check check;
    if (!input.status_known) {
      // A file shown regular whose first read comes short has been read
      // whole, with no status asked.
      const Result<Piece> first = read_piece(input, kUnknownSizeRead);
      if (first.ok() && first.value().got > 0 && first.value().got < first.value().asked) {
        return is_valid_utf8(sink_.contents());
      }
      // Any other outcome leaves open what the input is and how much it
      // holds; something that is not a regular file says so first.
      if (const Status known = platform::learn_status(input); !known.ok()) return known.failure();
      if (!first.ok()) return first.failure();
      if (first.value().got == 0) return true;
      check.add(sink_.contents());
    }
    std::size_t wanted = kUnknownSizeRead;
    if (input.remaining) {
      if (*input.remaining >= SIZE_MAX / 2) return IoFailure::bare(FailureKind::OutOfMemory);
      // One byte more than the rest of the file lets the read that finds
      // the end run without asking for more room.
      const auto size = static_cast<std::size_t>(*input.remaining);
      wanted = size - std::min(size, sink_.contents().size()) + 1;
    }
    for (;;) {
      const Result<Piece> piece = read_piece(input, wanted);
      if (!piece.ok()) return piece.failure();
      if (piece.value().got == 0) break;
      check.add(sink_.contents());
      // A file that outgrows what it said it held gets twice the room.
      wanted = piece.value().filled_room ? std::max<std::size_t>(sink_.contents().size(), 1) : 1;
      // Where a read that comes short of the room shows the end, none is
      // made to find it.
      if (input.short_read_ends && piece.value().got < piece.value().asked &&
          sink_.contents().size() == *input.remaining) {
        break;
      }
    }
    return check.finish(sink_.contents());
  }

  struct Piece {
    std::size_t got = 0;
    std::size_t asked = 0;
    bool filled_room = false;
  };

  // One read, of no more than a piece, into room for at least `wanted`
  // more bytes of contents.
  Result<Piece> read_piece(const platform::InputFile& input, std::size_t wanted) {
    const Result<std::span<char>> room = sink_.contents_room(wanted);
    if (!room.ok()) return room.failure();
    const std::size_t asked = std::min(room.value().size(), kReadPiece);
    const Result<std::size_t> got = platform::read_some(input.file, room.value().data(), asked);
    if (!got.ok()) return got.failure();
    sink_.add_contents(got.value());
    return Piece{got.value(), asked, got.value() == room.value().size()};
  }

  const CollectedFiles& files_;
  const bool show_headers_;
  BlockSink sink_;
  std::optional<platform::FileIdentity> bundle_identity_;
  DirectoryChain chain_;
  // The files after the one being written, read ahead where the system can.
  std::unique_ptr<platform::InputWindow> window_;
  DirectoryChain ahead_;
};

}  // namespace

Result<Bundle> write_bundle(const std::string& dir_output, const CollectedFiles& files,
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
