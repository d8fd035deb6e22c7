#include "bundle/input_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace collect {

namespace {

// Space offered to a read when the system does not tell a file's size.
constexpr std::size_t kUnknownSizeRead = 64 * 1024;
// The most one read takes, so that what it brings is checked while it is
// still in the cache.
constexpr std::size_t kReadPiece = 256 * 1024;

}  // namespace

InputReader::InputReader(BlockSink& sink, std::optional<platform::FileIdentity> bundle,
                         WorkAhead& ahead)
    : sink_(sink), bundle_(bundle), ahead_(ahead) {}

Result<InputReader::Turn> InputReader::read(std::size_t index, const CollectedFile& file,
                                            const DirectoryChain& chain) {
  if (const std::optional<FileReadAhead> ahead = ahead_.take(index)) {
    if (ahead->failure) return *ahead->failure;
    return Turn{ahead->is_text, std::nullopt, ahead->contents};
  }
  return read_at_turn(file, chain);
}

Result<InputReader::Turn> InputReader::read_at_turn(const CollectedFile& file,
                                                    const DirectoryChain& chain) {
  Result<platform::InputFile> input = platform::open_input(chain.top().directory, file.name);
  if (!input.ok()) return input.failure();
  // The bundle, by its serial number on any device (an overlay shows one
  // file on two), sees every block written before its turn, and is read
  // whole: written as it is read, it would never end.
  const bool is_bundle = bundle_ && input.value().identity.index == bundle_->index;
  if (is_bundle) {
    if (const Status flushed = sink_.flush(); !flushed.ok()) return flushed.failure();
  } else if (input.value().size && *input.value().size >= kLargeFile) {
    return Turn{false, std::move(input).value(), std::nullopt};
  }
  const Result<bool> text = read_whole(input.value());
  if (!text.ok()) return text.failure();
  return Turn{text.value(), std::nullopt, std::nullopt};
}

// A big file is read and checked a piece at a time, each piece while it is
// still in the cache.
Result<bool> InputReader::read_whole(const platform::InputFile& input) {
  std::size_t wanted = kUnknownSizeRead;
  if (input.size) {
    if (*input.size >= SIZE_MAX / 2) return IoFailure::bare(FailureKind::OutOfMemory);
    // One byte more than the file holds lets the read that finds its end
    // run without asking for more space.
    wanted = static_cast<std::size_t>(*input.size) + 1;
  }
  Utf8Check check;
  for (;;) {
    const Result<Piece> piece = read_piece(input, wanted);
    if (!piece.ok()) return piece.failure();
    if (piece.value().got == 0) break;
    check.add(sink_.contents());
    // Once every byte of the known size is in, a read that came short has
    // found the end: none is made to see it.
    if (input.size && piece.value().got < piece.value().asked &&
        sink_.contents().size() == *input.size) {
      break;
    }
    // A file that outgrows what it said it held gets twice the space.
    wanted = piece.value().filled_space ? std::max<std::size_t>(sink_.contents().size(), 1) : 1;
  }
  return check.finish(sink_.contents());
}

// One read, of no more than a piece, into space for at least `wanted` more
// bytes of contents.
Result<InputReader::Piece> InputReader::read_piece(const platform::InputFile& input,
                                                   std::size_t wanted) {
  const Result<std::span<char>> space = sink_.space_for_contents(wanted);
  if (!space.ok()) return space.failure();
  const std::size_t asked = std::min(space.value().size(), kReadPiece);
  const Result<std::size_t> got = platform::read_some(input.file, space.value().data(), asked);
  if (!got.ok()) return got.failure();
  sink_.add_contents(got.value());
  return Piece{got.value(), asked, got.value() == space.value().size()};
}

}  // namespace collect
