#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/block_sink.h"
#include "fake_writer.h"
#include "test_support.h"

namespace collect {
namespace {

void put_contents(BlockSink& sink, std::string_view text) {
  const Result<std::span<char>> room = sink.space_for_contents(text.size());
  ASSERT_OK(room);
  ASSERT_GE(room.value().size(), text.size());
  std::memcpy(room.value().data(), text.data(), text.size());
  sink.add_contents(text.size());
}

std::string header(std::string_view path) {
  const std::string dashes(43, '-');
  return dashes + "\n--- " + std::string(path) + " ---\n" + dashes + "\n";
}

TEST(BlockSink, GathersBlocksUntilFlushedAndWritesThemInOrder) {
  FakeWriter writer;
  BlockSink sink(std::ref(writer));
  const std::string_view path[] = {"/in/", "a.rs"};
  put_contents(sink, "fn a() {}\n");
  ASSERT_OK(sink.append_block(path));
  put_contents(sink, "");
  ASSERT_OK(sink.append_block({}));
  put_contents(sink, "b");
  const std::string_view whole[] = {"/elsewhere/b.rs"};
  ASSERT_OK(sink.append_block(whole));
  EXPECT_TRUE(writer.pieces_per_call.empty()) << "nothing is written before a flush";

  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.written,
            header("/in/a.rs") + "fn a() {}\n\n\n" + "\n\n" + header("/elsewhere/b.rs") + "b\n\n");
  EXPECT_EQ(writer.pieces_per_call.size(), 1u);
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.pieces_per_call.size(), 1u) << "an empty flush writes nothing";
}

TEST(BlockSink, WritesWhenThePieceLimitIsReached) {
  FakeWriter writer;
  BlockSink sink(std::ref(writer));
  std::string expected;
  const std::size_t blocks =
      BlockSink::kMaxPendingPieces;  // a header, contents and line feeds each
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::string name = std::to_string(i);
    const std::string_view path[] = {name};
    put_contents(sink, name);
    ASSERT_OK(sink.append_block(path));
    expected += header(name) + name + "\n\n";
  }
  ASSERT_FALSE(writer.pieces_per_call.empty());
  for (std::size_t pieces : writer.pieces_per_call) EXPECT_LE(pieces, BlockSink::kMaxPendingPieces);
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.written, expected);
}

// Contents held elsewhere (read ahead) go out in the sink's order with the
// sink's own. A batch's worth of bytes of them is written at once, and so
// is a batch's count of them; where that count holds few bytes, they are
// taken into the sink's own memory instead, so that what holds them can
// take them back, and gathering goes on: tiny files cost one write however
// they were read.
TEST(BlockSink, HeldContentsAreWrittenOrTakenInOnceABatchOfThemIsGathered) {
  struct Case {
    std::size_t held_size;
    std::size_t blocks;
    int writes_by_then;
  };
  constexpr std::size_t kSmall = BlockSink::kHeldBytesTakenIn / BlockSink::kMostHeldBlocks;
  for (const Case& c :
       {Case{BlockSink::kBatchBytes / 4, 4, 1}, Case{kSmall + 1, 3 * BlockSink::kMostHeldBlocks, 3},
        Case{kSmall, 3 * BlockSink::kMostHeldBlocks, 0},
        Case{0, 3 * BlockSink::kMostHeldBlocks, 0}}) {
    SCOPED_TRACE("held contents of " + std::to_string(c.held_size) + " bytes");
    FakeWriter writer;
    std::vector<std::string> held;
    std::size_t held_since_let_go = 0;
    // Taken in or written: the holder lets its contents go.
    BlockSink sink(std::ref(writer), [&] {
      for (std::string& text : held) std::fill(text.begin(), text.end(), '!');
      held_since_let_go = 0;
    });
    put_contents(sink, "own");
    ASSERT_OK(sink.append_block({}));
    std::string expected = "own\n\n";
    held.reserve(c.blocks);
    for (std::size_t block = 1; block <= c.blocks; ++block) {
      held.emplace_back(c.held_size, static_cast<char>('a' + block % 26));
      const std::string name = std::to_string(block);
      const std::string_view path[] = {name};
      expected += header(name) + held.back() + "\n\n";
      ASSERT_OK(sink.append_held_block(path, held.back()));
      EXPECT_LT(held_since_let_go++, BlockSink::kMostHeldBlocks);
    }
    EXPECT_EQ(writer.calls(), c.writes_by_then);
    ASSERT_OK(sink.flush());
    EXPECT_EQ(writer.written, expected);
    EXPECT_EQ(sink.gathered_blocks(), 0u);
  }
}

TEST(BlockSink, ContentsThatNeedMoreRoomWriteTheGatheredBlocksFirstAndKeepWhatWasRead) {
  FakeWriter writer;
  BlockSink sink(std::ref(writer));
  put_contents(sink, "first");
  ASSERT_OK(sink.append_block({}));
  put_contents(sink, "so far ");
  const std::string big(2 * BlockSink::kBatchBytes, 'x');
  put_contents(sink, big);
  EXPECT_EQ(writer.written, "first\n\n")
      << "the gathered block goes out before its memory is reused";
  EXPECT_EQ(sink.contents(), "so far " + big);
  ASSERT_OK(sink.append_block({}));
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.written, "first\n\nso far " + big + "\n\n");
}

// Reading a file into memory not aligned like the system's pages takes
// about half again as long, so each block's contents start on a cache line,
// through gathering, growing and the large buffer of a big file.
TEST(BlockSink, EveryBlocksContentsStartOnACacheLine) {
  FakeWriter writer;
  BlockSink sink(std::ref(writer));
  std::string expected;
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{0},
        2 * BlockSink::kBatchBytes + 3, std::size_t{5}, std::size_t{9} << 20}) {
    const Result<std::span<char>> room = sink.space_for_contents(size);
    ASSERT_OK(room);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room.value().data()) % 64, 0u) << size;
    const std::string text(size, static_cast<char>('a' + size % 26));
    put_contents(sink, text);
    ASSERT_OK(sink.append_block({}));
    expected += text + "\n\n";
  }
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.written, expected) << "the gaps between blocks are never written";
}

TEST(BlockSink, ShortWritesStillDeliverEveryByte) {
  FakeWriter writer;
  writer.limits = {3};
  BlockSink sink(std::ref(writer));
  const std::string_view path[] = {"/p"};
  put_contents(sink, "contents");
  ASSERT_OK(sink.append_block(path));
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.written, header("/p") + "contents\n\n");
}

TEST(BlockSink, FailedWriteComesBackAndNothingStaysGathered) {
  FakeWriter writer;
  writer.fail_at = 0;
  BlockSink sink(std::ref(writer));
  put_contents(sink, "lost");
  ASSERT_OK(sink.append_block({}));
  put_contents(sink, "begun ");
  const Result<std::span<char>> room = sink.space_for_contents(2 * BlockSink::kBatchBytes);
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.failure(), IoFailure::os(EIO));
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.pieces_per_call.size(), 1u) << "the failed blocks are not offered again";
  EXPECT_EQ(writer.written, "");
}

TEST(BlockSink, DroppedContentsAreNeverWritten) {
  FakeWriter writer;
  BlockSink sink(std::ref(writer));
  put_contents(sink, "kept");
  ASSERT_OK(sink.append_block({}));
  put_contents(sink, "of a file that failed");
  sink.drop_contents();
  ASSERT_OK(sink.flush());
  EXPECT_EQ(writer.written, "kept\n\n");
}

}  // namespace
}  // namespace collect
