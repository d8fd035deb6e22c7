#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bundle/write_pieces.h"
#include "fake_writer.h"
#include "test_support.h"

namespace collect {
namespace {

Status write_through(FakeWriter& writer, std::vector<std::string_view> pieces) {
  return write_pieces(std::span<std::string_view>(pieces), std::ref(writer));
}

TEST(WritePieces, ContinuesAfterPartialWritesUntilEverythingIsWritten) {
  for (std::size_t limit : {1, 2, 3, 7, 1000}) {
    SCOPED_TRACE(limit);
    FakeWriter writer;
    writer.limits = {limit};
    ASSERT_OK(write_through(writer, {"head", "", "middle", "tail\n\n"}));
    EXPECT_EQ(writer.written, "headmiddletail\n\n");
  }
}

TEST(WritePieces, EmptyPiecesIssueNoWrite) {
  FakeWriter writer;
  writer.limits = {100};
  ASSERT_OK(write_through(writer, {"", "", ""}));
  EXPECT_EQ(writer.calls(), 0);
}

TEST(WritePieces, ZeroByteWriteIsWriteZero) {
  FakeWriter writer;
  writer.limits = {3, 0};
  const Status status = write_through(writer, {"abcdef"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), IoFailure::fixed(FailureKind::WriteZero, kWriteZeroMessage));
  EXPECT_EQ(writer.written, "abc");
  EXPECT_EQ(writer.calls(), 2);
}

TEST(WritePieces, FirstFailingWriteEndsIt) {
  FakeWriter writer;
  writer.limits = {2};
  writer.fail_at = 1;
  const Status status = write_through(writer, {"abcdef", "gh"});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure(), IoFailure::os(EIO));
  EXPECT_EQ(writer.written, "ab");
  EXPECT_EQ(writer.calls(), 2);
}

}  // namespace
}  // namespace collect
