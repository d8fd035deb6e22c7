#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "platform/platform.h"

namespace collect {

/// A block's header lines before and after the canonical path, and the
/// line feeds that end a block.
inline constexpr std::string_view kHeaderOpen = "-------------------------------------------\n--- ";
inline constexpr std::string_view kHeaderClose =
    " ---\n-------------------------------------------\n";
inline constexpr std::string_view kBlockEnd = "\n\n";

/// The bundle's blocks on their way to the file. A block's contents are
/// read straight into the sink's memory, or are held where they were read
/// ahead; finished blocks are gathered and
/// handed to the system together, up to a limit of bytes (the space for
/// contents) and of pieces, so that many small files cost one system write
/// and no contents are copied. Gathered blocks are written when a limit is
/// reached, when space for new contents needs their memory, and on `flush`.
class BlockSink {
 public:
  /// One system write of the pieces, in order; returns how many bytes it
  /// took, which may be fewer than offered.
  using WriteSome = std::function<Result<std::size_t>(std::span<const std::string_view>)>;

  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::size_t kMaxPendingPieces = 1024;
  /// Blocks gathered with contents held elsewhere are written once there
  /// are this many, or a batch's worth of bytes of them; where so many
  /// hold no more than `kHeldBytesTakenIn` together, their contents are
  /// copied into the sink's own memory instead, where it has room, so that
  /// their holder can let them go, and are written with the rest: many
  /// tiny files cost one write, as when each is read at its turn.
  static constexpr std::size_t kMostHeldBlocks = 32;
  static constexpr std::size_t kHeldBytesTakenIn = 32 * 1024;

  /// Told each time the contents held elsewhere of every block gathered so
  /// far are no longer needed: written, or taken in.
  using LetGoHeld = std::function<void()>;

  explicit BlockSink(WriteSome write_some, LetGoHeld let_go_held = {});
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;
  ~BlockSink();

  /// Space for at least `size` more bytes of the next block's contents,
  /// after what they hold so far. Gathered blocks may be written first to
  /// make space (a failure of that write comes back); memory that cannot be
  /// had is the bare OutOfMemory failure.
  Result<std::span<char>> space_for_contents(std::size_t size);
  /// Counts `size` bytes just put at the start of that space.
  void add_contents(std::size_t size) { current_ += size; }
  /// The next block's contents so far.
  std::string_view contents() const { return {data_ + pending_, current_}; }
  /// Forgets the next block's contents (its file failed).
  void drop_contents() { current_ = 0; }

  /// Ends the next block: the three header lines showing the parts of
  /// `path` one after another (no header when `path` is empty), the
  /// contents, and two line feeds.
  Status append_block(std::span<const std::string_view> path);

  /// Ends the next block as `append_block` does, with `contents` held
  /// elsewhere in place of the sink's own, which are none: they must stay
  /// as they are until the gathered blocks are written.
  Status append_held_block(std::span<const std::string_view> path, std::string_view contents);

  /// How many blocks are gathered and not written yet.
  std::size_t gathered_blocks() const { return gathered_; }

  /// Writes every gathered block. Whatever the outcome, nothing stays
  /// gathered.
  Status flush();

 private:
  // The header lines of gathered blocks, in chunks that never move.
  class TextStore {
   public:
    std::string_view add_header(std::span<const std::string_view> path);
    void clear();
    std::size_t size() const { return size_; }

   private:
    std::vector<std::string> chunks_;
    std::size_t in_use_ = 0;
    std::size_t size_ = 0;
  };

  Status gather(std::span<const std::string_view> path, std::string_view contents, bool held);
  bool take_in_held();
  bool reserve(std::size_t capacity);
  void release();
  void let_go_held();

  WriteSome write_some_;
  LetGoHeld let_go_held_;
  char* data_ = nullptr;  // contents of gathered blocks, then those of the next
  std::size_t capacity_ = 0;
  platform::MappedMemory mapped_;  // where data_ is when it is big
  std::size_t pending_ = 0;        // bytes of gathered blocks, to where the next starts
  std::size_t current_ = 0;        // bytes of the next block
  std::size_t gathered_ = 0;       // blocks
  std::size_t held_bytes_ = 0;     // of gathered contents held elsewhere
  // Where the contents held elsewhere of gathered blocks are in pieces_,
  // one for each such block.
  std::vector<std::size_t> held_pieces_;
  std::vector<std::string_view> pieces_;
  TextStore texts_;
};

}  // namespace collect
