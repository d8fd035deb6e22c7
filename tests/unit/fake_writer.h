#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace collect {

/// A write primitive for the bundle's seam: each call takes at most
/// `limits[call]` bytes (the last limit repeats), the call numbered
/// `fail_at` fails with EIO, and what was taken is kept in `written`.
struct FakeWriter {
  std::vector<std::size_t> limits{SIZE_MAX};
  int fail_at = -1;
  std::string written;
  std::vector<std::size_t> pieces_per_call;

  int calls() const { return static_cast<int>(pieces_per_call.size()); }

  Result<std::size_t> operator()(std::span<const std::string_view> pieces) {
    const int call = calls();
    pieces_per_call.push_back(pieces.size());
    if (call == fail_at) return IoFailure::os(EIO);
    const std::size_t limit = limits[std::min<std::size_t>(call, limits.size() - 1)];
    std::size_t taken = 0;
    for (std::string_view piece : pieces) {
      const std::size_t part = std::min(piece.size(), limit - taken);
      written.append(piece.substr(0, part));
      taken += part;
      if (taken == limit) break;
    }
    return taken;
  }
};

}  // namespace collect
