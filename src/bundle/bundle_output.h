#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/failure.h"
#include "platform/platform.h"

namespace collect {

/// Where the blocks go: the bundle's file, or nowhere, for a run that only
/// reads and checks what a bundle would hold.
class BundleOutput {
 public:
  static BundleOutput into(const platform::File& bundle) { return BundleOutput(&bundle); }
  static BundleOutput nowhere() { return BundleOutput(nullptr); }

  /// One system write of the pieces, in order: how many bytes it took.
  /// Nowhere takes them all.
  Result<std::size_t> write_some(std::span<const std::string_view> pieces) const {
    if (file_ != nullptr) return platform::write_some(*file_, pieces);
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    return size;
  }

  /// Where the next write goes, where what is written from there can be
  /// taken back later. Nowhere keeps nothing, and answers as a regular
  /// bundle would on this system.
  std::optional<std::uint64_t> cut_back_point() const {
    if (file_ != nullptr) return platform::cut_back_point(*file_);
    if (platform::cuts_back_regular_files()) return 0;
    return std::nullopt;
  }

  /// Takes back everything written from `size` on.
  Status cut_back(std::uint64_t size) const {
    if (file_ != nullptr) return platform::cut_back(*file_, size);
    return {};
  }

  /// The bundle's identity, where it can be had: no file read is the
  /// bundle with none.
  std::optional<platform::FileIdentity> identity() const {
    if (file_ == nullptr) return std::nullopt;
    const Result<platform::FileIdentity> identity = platform::file_identity(*file_);
    if (!identity.ok()) return std::nullopt;
    return identity.value();
  }

 private:
  explicit BundleOutput(const platform::File* file) : file_(file) {}
  const platform::File* file_;
};

}  // namespace collect
