#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bundle/write_pieces.h"
#include "test_support.h"

namespace collect {
namespace {

// A write primitive that takes at most `limits[call]` bytes per call (the
// last limit repeats), or fails on call `fail_at`.
struct FakeWriter {
  explicit FakeWriter(std::vector<std::size_t> limits_in, int fail_at_in = -1)
      : limits(std::move(limits_in)), fail_at(fail_at_in) {}

  std::vector<std::size_t> limits;
  int fail_at;
  std::string written;
  int calls = 0;

  Result<std::size_t> operator()(std::span<const std::string_view> pieces) {
    const int call = calls++;
    if (call == fail_at) return IoFailure::os(EIO);
    std::size_t limit = limits[std::min<std::size_t>(call, limits.size() - 1)];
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

Status write_through(FakeWriter& writer, std::vector<std::string_view> pieces) {
  return write_pieces(std::span<std::string_view>(pieces), std::ref(writer));
}

TEST(WritePieces, ContinuesAfterPartialWritesUntilEverythingIsWritten) {
  for (std::size_t limit : {1, 2, 3, 7, 1000}) {
    SCOPED_TRACE(limit);
    FakeWriter writer({limit});
    ASSERT_OK(write_through(writer, {"head", "", "middle", "tail\n\n"}));
    EXPECT_EQ(writer.written, "headmiddletail\n\n");
  }
}

TEST(WritePieces, EmptyPiecesIssueNoWrite) {
  FakeWriter writer({100});
  ASSERT_OK(write_through(writer, {"", "", ""}));
  EXPECT_EQ(writer.calls, 0);
}

TEST(WritePieces, ZeroByteWriteIsWriteZero) {
  FakeWriter writer({3, 0});
  const Status status = write_through(writer, {"abcdef"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage));
  EXPECT_EQ(writer.written, "abc");
  EXPECT_EQ(writer.calls, 2);
}

TEST(WritePieces, FirstFailingWriteEndsIt) {
  FakeWriter writer({2}, 1);
  const Status status = write_through(writer, {"abcdef", "gh"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), IoFailure::os(EIO));
  EXPECT_EQ(writer.written, "ab");
  EXPECT_EQ(writer.calls, 2);
}

}  // namespace
}  // namespace collect
