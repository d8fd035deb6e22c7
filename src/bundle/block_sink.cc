#include "bundle/block_sink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "bundle/write_pieces.h"
#include "platform/platform.h"

namespace collect {

namespace {

constexpr std::size_t kPiecesPerBlock = 3;  // header, contents, line feeds
constexpr std::size_t kTextChunk = 64 * 1024;
// From this size on, the contents' memory comes straight from the system,
// with large pages where it has them: fewer page faults and TLB misses
// while a big file is read and checked.
constexpr std::size_t kBigBuffer = 8 * 1024 * 1024;
// Every block's contents start on a cache line: the system copies a file
// into memory that is not aligned like its own pages markedly slower (a
// third longer for a big file).
constexpr std::size_t kContentsAlignment = 64;

constexpr std::size_t aligned_up(std::size_t size, std::size_t alignment) {
  return (size + alignment - 1) & ~(alignment - 1);
}

}  // namespace

std::string_view BlockSink::TextStore::add_header(std::span<const std::string_view> path) {
  std::size_t size = kHeaderOpen.size() + kHeaderClose.size();
  for (std::string_view part : path) size += part.size();
  if (chunks_.empty() || chunks_[in_use_].capacity() - chunks_[in_use_].size() < size) {
    if (!chunks_.empty()) ++in_use_;
    if (in_use_ == chunks_.size()) chunks_.emplace_back();
    chunks_[in_use_].reserve(std::max(size, kTextChunk));
  }
  // Within its capacity a chunk never moves, so earlier views stay valid.
  std::string& chunk = chunks_[in_use_];
  const std::size_t start = chunk.size();
  chunk.append(kHeaderOpen);
  for (std::string_view part : path) chunk.append(part);
  chunk.append(kHeaderClose);
  size_ += size;
  return std::string_view(chunk).substr(start, size);
}

void BlockSink::TextStore::clear() {
  for (std::string& chunk : chunks_) chunk.clear();
  in_use_ = 0;
  size_ = 0;
}

BlockSink::BlockSink(WriteSome write_some, LetGoHeld let_go_held)
    : write_some_(std::move(write_some)), let_go_held_(std::move(let_go_held)) {
  pieces_.reserve(kMaxPendingPieces);
  held_pieces_.reserve(kMostHeldBlocks);
}

BlockSink::~BlockSink() { release(); }

void BlockSink::release() {
  if (mapped_.data() != nullptr) {
    mapped_ = {};
  } else if (data_ != nullptr) {
    ::operator delete (data_, std::align_val_t{kContentsAlignment});
  }
  data_ = nullptr;
  capacity_ = 0;
}

bool BlockSink::reserve(std::size_t capacity) {
  // Nothing to carry over: let the old memory go first, so that the process
  // never holds both.
  if (current_ == 0) release();
  if (capacity > SIZE_MAX - kContentsAlignment) return false;
  capacity = aligned_up(capacity, kContentsAlignment);
  platform::MappedMemory mapped;
  char* grown = nullptr;
  if (capacity >= kBigBuffer) {
    mapped = platform::MappedMemory::map(capacity);
    grown = mapped.data();
  } else {
    grown = static_cast<char*>(
        ::operator new (capacity, std::align_val_t{kContentsAlignment}, std::nothrow));
  }
  if (grown == nullptr) return false;
  // Space is only asked for once the gathered blocks are written, so what
  // the next block holds so far is at the front.
  if (current_ > 0) std::memcpy(grown, data_, current_);
  release();
  data_ = grown;
  capacity_ = capacity;
  mapped_ = std::move(mapped);
  return true;
}

Result<std::span<char>> BlockSink::space_for_contents(std::size_t size) {
  const auto space = [this] {
    return std::span<char>(data_ + pending_ + current_, capacity_ - pending_ - current_);
  };
  if (capacity_ - pending_ - current_ >= size) return space();
  // The gathered blocks' memory is needed: write them, which moves the
  // contents so far to the front.
  if (pending_ > 0) {
    if (const Status flushed = flush(); !flushed.ok()) return flushed.failure();
    if (capacity_ - current_ >= size) return space();
  }
  if (size > SIZE_MAX - current_) return IoFailure::bare(FailureKind::OutOfMemory);
  // Room for gathering comes second to the file itself: where a batch's
  // worth cannot be had, exactly what the file needs may still be.
  if (!reserve(std::max(current_ + size, kBatchBytes)) && !reserve(current_ + size)) {
    return IoFailure::bare(FailureKind::OutOfMemory);
  }
  return space();
}

Status BlockSink::append_block(std::span<const std::string_view> path) {
  const std::string_view own = contents();
  // Capacities are whole cache lines, so the next start is never past the
  // end.
  pending_ = aligned_up(pending_ + current_, kContentsAlignment);
  current_ = 0;
  return gather(path, own, false);
}

Status BlockSink::append_held_block(std::span<const std::string_view> path,
                                    std::string_view contents) {
  held_bytes_ += contents.size();
  return gather(path, contents, true);
}

Status BlockSink::gather(std::span<const std::string_view> path, std::string_view contents,
                         bool held) {
  if (!path.empty()) pieces_.push_back(texts_.add_header(path));
  if (held) held_pieces_.push_back(pieces_.size());
  pieces_.push_back(contents);
  pieces_.push_back(kBlockEnd);
  ++gathered_;
  // Long headers (deep trees) are written before their text outgrows one
  // chunk, so that it never takes more memory than that.
  if (pieces_.size() + kPiecesPerBlock > kMaxPendingPieces || texts_.size() >= kTextChunk ||
      held_bytes_ >= kBatchBytes || (held_pieces_.size() >= kMostHeldBlocks && !take_in_held())) {
    return flush();
  }
  return {};
}

// Copies held contents into the sink's own memory, after the contents
// gathered there, where there is room for them (or, with nothing gathered
// there, where room can be had). False where there is no room, and where
// they are more than the copy is worth: the writer's copy of a file takes
// longer than the system's write of it from where it is held.
bool BlockSink::take_in_held() {
  if (held_bytes_ > kHeldBytesTakenIn) return false;
  std::size_t needed = 0;
  for (const std::size_t at : held_pieces_) {
    needed += aligned_up(pieces_[at].size(), kContentsAlignment);
  }
  if (capacity_ - pending_ - current_ < needed &&
      (pending_ > 0 || current_ > 0 || !reserve(std::max(needed, kBatchBytes)))) {
    return false;
  }
  for (const std::size_t at : held_pieces_) {
    char* const into = data_ + pending_;
    if (!pieces_[at].empty()) std::memcpy(into, pieces_[at].data(), pieces_[at].size());
    pieces_[at] = std::string_view(into, pieces_[at].size());
    pending_ = aligned_up(pending_ + pieces_[at].size(), kContentsAlignment);
  }
  let_go_held();
  return true;
}

void BlockSink::let_go_held() {
  const bool any = !held_pieces_.empty();
  held_pieces_.clear();
  held_bytes_ = 0;
  if (any && let_go_held_) let_go_held_();
}

Status BlockSink::flush() {
  const Status written = write_pieces(std::span<std::string_view>(pieces_), write_some_);
  pieces_.clear();
  texts_.clear();
  gathered_ = 0;
  let_go_held();
  if (current_ > 0 && pending_ > 0) std::memmove(data_, data_ + pending_, current_);
  pending_ = 0;
  return written;
}

}  // namespace collect
