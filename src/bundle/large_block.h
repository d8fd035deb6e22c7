#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "bundle/bundle_output.h"
#include "common/aligned_buffer.h"
#include "common/failure.h"
#include "platform/platform.h"

namespace collect {

/// A large file's block written into the bundle as the file is read, in
/// pieces small enough to stay in the cache, each checked as UTF-8 before
/// it is written, so that a run's memory does not grow with its files. If
/// the file then fails, the bundle is cut back to where the block began
/// before the failure comes back: it holds exactly the blocks before.
class LargeBlock {
 public:
  /// A piece stays in the cache while it is checked and written; from
  /// 64 MiB on, where pieces four times as large take the same time, they
  /// take fewer calls.
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kPieceOfAHugeFile = 1024 * 1024;
  static constexpr std::uint64_t kHugeFile = 64 * 1024 * 1024;

  explicit LargeBlock(const BundleOutput& output) : output_(output) {}

  /// Where this block would begin, when the bundle is a regular file that
  /// can be cut back there (gathered blocks must be written first); none
  /// where the file is to be read whole first instead.
  std::optional<std::uint64_t> start() const { return output_.cut_back_point(); }

  /// Writes the block of `input` from `start` on: the header pieces
  /// (`header`, none without headers), the contents as read, two line
  /// feeds; `header` is used up. The failure is the one reading the file
  /// whole first gives: a
  /// read's, else InvalidData for contents that are not UTF-8, else
  /// `header_failure` (the header could not be formed, and nothing of the
  /// block is written), else the first write's. Memory for a piece that
  /// cannot be had is the bare OutOfMemory.
  Status write(std::uint64_t start, const platform::InputFile& input,
               std::span<std::string_view> header, const std::optional<IoFailure>& header_failure);

 private:
  Status write_pieces_of(std::span<std::string_view> pieces);

  const BundleOutput& output_;
  AlignedBuffer piece_;
  std::size_t piece_capacity_ = 0;
};

}  // namespace collect
