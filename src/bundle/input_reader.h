#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "ahead/work_ahead.h"
#include "bundle/block_sink.h"
#include "common/failure.h"
#include "discovery/collected_files.h"
#include "discovery/directory_chain.h"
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
  /// `bundle` is the bundle's identity, where it can be had; nothing is
  /// read ahead without it.
  InputReader(const CollectedFiles& files, BlockSink& sink,
              std::optional<platform::FileIdentity> bundle, WorkAhead& ahead);

  /// Reads file `index`, whose directory is the top of `chain`, into the
  /// sink as the next block's contents and says whether they are valid
  /// UTF-8. Fails with the open's or a read's failure (even when what came
  /// before was not text), or the bare OutOfMemory.
  Result<bool> read(std::size_t index, const CollectedFile& file, const DirectoryChain& chain);

 private:
  struct Piece {
    std::size_t got = 0;
    std::size_t asked = 0;
    bool filled_space = false;
  };

  Result<bool> take_read_ahead(const FileReadAhead& file);
  Result<bool> read_at_turn(const CollectedFile& file, const DirectoryChain& chain);
  Result<bool> read_whole(const platform::InputFile& input);
  Result<Piece> read_piece(const platform::InputFile& input, std::size_t wanted);
  Result<std::span<char>> space_for_contents(std::size_t size);

  BlockSink& sink_;
  std::optional<platform::FileIdentity> bundle_;
  WorkAhead& ahead_;
};

}  // namespace collect
