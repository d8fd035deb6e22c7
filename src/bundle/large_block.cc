#include "bundle/large_block.h"

#include <new>

#include "bundle/block_sink.h"
#include "bundle/write_pieces.h"
#include "common/text.h"

namespace collect {

Status LargeBlock::write_pieces_of(std::span<std::string_view> pieces) {
  return write_pieces(
      pieces, [this](std::span<const std::string_view> some) { return output_.write_some(some); });
}

Status LargeBlock::write(std::uint64_t start, const platform::InputFile& input,
                         std::span<std::string_view> header,
                         const std::optional<IoFailure>& header_failure) {
  const std::size_t piece_size =
      input.size && *input.size >= kHugeFile ? kPieceOfAHugeFile : kPiece;
  if (piece_capacity_ < piece_size) {
    piece_ = AlignedBuffer();
    piece_ = AlignedBuffer::of(piece_size);
    piece_capacity_ = piece_ ? piece_size : 0;
  }
  if (!piece_) return IoFailure::bare(FailureKind::OutOfMemory);
  // Once a write has failed, or the contents are no text, nothing more is
  // written; the file is still read to its end, for a read's failure comes
  // first.
  std::optional<IoFailure> write_failure = header_failure;
  if (!write_failure && !header.empty()) {
    if (const Status written = write_pieces_of(header); !written.ok()) {
      write_failure = written.failure();
    }
  }
  std::optional<IoFailure> file_failure;
  Utf8Pieces check;
  bool is_text = true;
  std::uint64_t total = 0;
  for (;;) {
    const Result<std::size_t> got = platform::read_some(input.file, piece_.data(), piece_size);
    if (!got.ok()) {
      file_failure = got.failure();
      break;
    }
    if (got.value() == 0) break;
    total += got.value();
    std::string_view piece(piece_.data(), got.value());
    is_text = is_text && check.add(piece);
    if (is_text && !write_failure) {
      if (const Status written = write_pieces_of({&piece, 1}); !written.ok()) {
        write_failure = written.failure();
      }
    }
    // Once every byte of the known size is in, a read that came short has
    // found the end.
    if (input.size && got.value() < piece_size && total == *input.size) break;
  }
  if (!file_failure && !(is_text && check.finish())) {
    file_failure = IoFailure::fixed(FailureKind::InvalidData, kNotUtf8Message);
  }
  std::optional<IoFailure> failure = file_failure ? file_failure : write_failure;
  if (!failure) {
    std::string_view end = kBlockEnd;
    if (const Status written = write_pieces_of({&end, 1}); !written.ok()) {
      failure = written.failure();
    }
  }
  if (!failure) return {};
  // The blocks before are the bundle; what the cut cannot take back stays.
  (void)output_.cut_back(start);
  return *failure;
}

}  // namespace collect
