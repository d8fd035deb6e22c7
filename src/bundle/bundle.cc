#include "bundle/bundle.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "bundle/block_sink.h"
#include "bundle/bundle_output.h"
#include "bundle/canonical_paths.h"
#include "bundle/directory_chain.h"
#include "bundle/input_reader.h"
#include "bundle/large_block.h"

namespace collect {

Status create_directories(const std::string& path) {
  if (path.empty()) return {};
  const Status created = platform::create_directory(path);
  if (created.ok()) return {};
  if (failure_kind(created.failure()) != FailureKind::NotFound) {
    if (platform::is_directory(path)) return {};
    return created.failure();
  }
  const std::optional<std::string_view> parent = platform::parent_path(path);
  if (!parent) return IoFailure::fixed(FailureKind::Uncategorized, kWholeTreeMessage);
  if (const Status made = create_directories(std::string(*parent)); !made.ok()) return made;
  const Status again = platform::create_directory(path);
  if (again.ok() || platform::is_directory(path)) return {};
  return again.failure();
}

namespace {

// Writes the blocks of the collected files, one after another, into the
// sink that gathers them for the bundle.
class BundleWriter {
 public:
  BundleWriter(const CollectedFiles& files, bool show_headers, const BundleOutput& output,
               WorkAhead& ahead)
      : files_(files),
        show_headers_(show_headers),
        ahead_(ahead),
        sink_([&output](
                  std::span<const std::string_view> pieces) { return output.write_some(pieces); },
              [&ahead] { ahead.let_go_taken(); }),
        reader_(sink_, output.identity(), ahead),
        large_(output),
        canonical_paths_(files) {
    // With the bundle open, its identity is known: files are read ahead
    // from now on, never the bundle.
    ahead_.start(files, output.identity());
  }

  /// Writes every block; where one fails, `failed` is its file's index.
  Status write_all(std::optional<std::size_t>& failed) {
    for (std::size_t index = 0; index < files_.size(); ++index) {
      if (const Status written = write_block_within_memory(index); !written.ok()) {
        failed = index;
        // The blocks before the failing file belong in the bundle.
        sink_.drop_contents();
        if (const Status flushed = sink_.flush(); !flushed.ok()) return flushed;
        return written;
      }
    }
    return sink_.flush();
  }

 private:
  // Working ahead holds memory of its own: where a block could not have
  // what it needs, the work ahead gives all of it back and the block is
  // formed once more, as it would be without it.
  Status write_block_within_memory(std::size_t index) {
    Status written = write_block_catching(index);
    if (!written.ok() && failure_kind(written.failure()) == FailureKind::OutOfMemory) {
      // The gathered blocks may hold contents the work ahead is to give
      // back: they are written first.
      sink_.drop_contents();
      if (const Status flushed = sink_.flush(); !flushed.ok()) return flushed;
      if (ahead_.give_back()) written = write_block_catching(index);
    }
    return written;
  }

  Status write_block_catching(std::size_t index) {
    try {
      return write_block(index);
    } catch (const std::bad_alloc&) {
      return IoFailure::bare(FailureKind::OutOfMemory);
    }
  }

  // The file is read whole and checked before anything of its block is
  // formed: nothing of a file that fails is written. A large file is
  // written as it is read, where its block can be taken back.
  Status write_block(std::size_t index) {
    const CollectedFile file = files_.file(index);
    // The writer comes to each directory at its first file and holds it
    // from then on: what is read of it at its turn comes from the one the
    // writer came to, even where another takes its name meanwhile.
    chain_.enter(files_, file.directory);
    Result<InputReader::Turn> turn = reader_.read(index, file, chain_);
    if (!turn.ok()) return turn.failure();
    if (turn.value().large) return write_large_block(file, *turn.value().large);
    return end_block(file, turn.value().is_text, turn.value().held);
  }

  Status end_block(const CollectedFile& file, bool is_text,
                   std::optional<std::string_view> held = std::nullopt) {
    if (!is_text) return IoFailure::fixed(FailureKind::InvalidData, kNotUtf8Message);
    HeaderPath path;
    if (show_headers_) {
      if (const Status shown = canonical_paths_.header_path(file, chain_, path); !shown.ok())
        return shown;
    }
    if (held) return sink_.append_held_block(path.parts(), *held);
    return sink_.append_block(path.parts());
  }

  Status write_large_block(const CollectedFile& file, const platform::InputFile& input) {
    if (const Status flushed = sink_.flush(); !flushed.ok()) return flushed;
    const std::optional<std::uint64_t> start = large_.start();
    if (!start) {
      const Result<bool> text = reader_.read_whole(input);
      if (!text.ok()) return text.failure();
      return end_block(file, text.value());
    }
    std::vector<std::string_view> header;
    std::optional<IoFailure> header_failure;
    HeaderPath path;
    if (show_headers_) {
      if (const Status shown = canonical_paths_.header_path(file, chain_, path); shown.ok()) {
        header.push_back(kHeaderOpen);
        header.insert(header.end(), path.parts().begin(), path.parts().end());
        header.push_back(kHeaderClose);
      } else {
        header_failure = shown.failure();
      }
    }
    return large_.write(*start, input, header, header_failure);
  }

  const CollectedFiles& files_;
  const bool show_headers_;
  WorkAhead& ahead_;
  BlockSink sink_;
  DirectoryChain chain_;
  InputReader reader_;
  LargeBlock large_;
  CanonicalPaths canonical_paths_;
};

// Paths and headers take memory of their own: where it runs out, the run
// ends with that failure, blocks before it kept.
Status write_blocks(const CollectedFiles& files, bool show_headers, const BundleOutput& output,
                    WorkAhead& ahead, std::optional<std::size_t>& failed) {
  try {
    BundleWriter writer(files, show_headers, output, ahead);
    return writer.write_all(failed);
  } catch (const std::bad_alloc&) {
    return IoFailure::bare(FailureKind::OutOfMemory);
  }
}

}  // namespace

Result<Bundle> write_bundle(const std::string& dir_output, const CollectedFiles& files,
                            bool show_headers, WorkAhead& ahead) {
  if (const Status made = create_directories(dir_output); !made.ok()) return made.failure();
  Bundle bundle{platform::join_path(dir_output, kBundleName), {}};
  Result<platform::File> created = platform::create_bundle(bundle.path);
  if (!created.ok()) return created.failure();
  bundle.file = std::move(created).value();
  std::optional<std::size_t> failed;
  const Status written =
      write_blocks(files, show_headers, BundleOutput::into(bundle.file), ahead, failed);
  if (!written.ok()) return written.failure();
  return bundle;
}

Status check_files(const CollectedFiles& files, bool show_headers, WorkAhead& ahead,
                   std::optional<std::size_t>& failed) {
  // A run holds its bundle open while it reads: the null device is held in
  // its place, so that the reads find as few descriptors left.
  const Result<platform::File> held = platform::open_null_device();
  if (!held.ok()) return held.failure();
  return write_blocks(files, show_headers, BundleOutput::nowhere(), ahead, failed);
}

}  // namespace collect
