#pragma once

#include <span>
#include <string_view>

#include "common/failure.h"

namespace collect {

/// Writes every piece, in order, through `write_some` (which takes a span of
/// pieces and returns how many bytes one system write took). A write that
/// takes part of what it was offered is followed by another with the rest;
/// empty pieces issue no write. The first failing write ends it with that
/// failure; a write that takes nothing is the WriteZero failure. `pieces`
/// is used up in the process.
template <class WriteSome>
Status write_pieces(std::span<std::string_view> pieces, WriteSome&& write_some) {
  for (;;) {
    while (!pieces.empty() && pieces.front().empty()) pieces = pieces.subspan(1);
    if (pieces.empty()) return {};
    const Result<std::size_t> written = write_some(std::span<const std::string_view>(pieces));
    if (!written.ok()) return written.failure();
    std::size_t taken = written.value();
    if (taken == 0) return IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage);
    while (taken > 0 && !pieces.empty()) {
      const std::size_t from_front = taken < pieces.front().size() ? taken : pieces.front().size();
      pieces.front().remove_prefix(from_front);
      taken -= from_front;
      if (pieces.front().empty()) pieces = pieces.subspan(1);
    }
  }
}

}  // namespace collect
