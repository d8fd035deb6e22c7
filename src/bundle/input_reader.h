#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ahead/work_ahead.h"
#include "bundle/block_sink.h"
#include "bundle/directory_chain.h"
#include "common/failure.h"
#include "files/collected_files.h"
#include "platform/platform.h"

namespace collect {

/// Reads each collected file whole into the sink as its block's contents:
/// what was read ahead of its turn where that was read whole, else read at
/// its turn. A file ends at a read that brings nothing, or at
/// a read that comes short once exactly the size the system reported is
/// in; a short read ends nothing else. The bundle, read at its turn, shows
/// every block written before it.
class InputReader {
 public:
  /// `bundle` is the bundle's identity, where it can be had: the bundle
  /// among the files is read whole at its turn. `ahead` is the run's work
  /// ahead, started by then.
  InputReader(BlockSink& sink, std::optional<platform::FileIdentity> bundle, WorkAhead& ahead);

  /// Files from this size on are handed back open, for their block to be
  /// written as they are read: held whole, a file of a few MiB no longer
  /// fits the cache, and its fresh memory is faulted in page by page, so
  /// that it takes up to 1.6 times what copying it takes.
  static constexpr std::uint64_t kLargeFile = 1024 * 1024;

  /// What a file's turn brought: its contents and whether they are valid
  /// UTF-8, or, for a large file other than the bundle, the file open and
  /// nothing of it read. Contents read ahead are held by the work ahead
  /// until the sink has written every block it gathers now; all others
  /// are in the sink.
  struct Turn {
    bool is_text = false;
    std::optional<platform::InputFile> large;
    std::optional<std::string_view> held;
  };

  /// Reads file `index`, whose directory is the top of `chain`, into the
  /// sink as the next block's contents, or hands it back open when it is
  /// large. Fails with the open's or a read's failure (even when what came
  /// before was not text), or the bare OutOfMemory.
  Result<Turn> read(std::size_t index, const CollectedFile& file, const DirectoryChain& chain);

  /// Reads the open `input` whole into the sink as the next block's
  /// contents and says whether they are valid UTF-8; fails as `read`.
  Result<bool> read_whole(const platform::InputFile& input);

 private:
  struct Piece {
    std::size_t got = 0;
    std::size_t asked = 0;
    bool filled_space = false;
  };

  Result<Turn> read_at_turn(const CollectedFile& file, const DirectoryChain& chain);
  Result<Piece> read_piece(const platform::InputFile& input, std::size_t wanted);

  BlockSink& sink_;
  std::optional<platform::FileIdentity> bundle_;
  WorkAhead& ahead_;
};

}  // namespace collect
