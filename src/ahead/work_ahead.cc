// Reading ahead with a pool of threads: each takes the next file of the
// list within a window of files past the writer's, opens it beneath the
// walk's root, reads it whole into its slot's buffer and checks it; the
// writer takes the slots in list order. A file no reader has taken by the
// writer's turn is the writer's own, so a pool that is slow, small or
// refused its threads never holds the writer up.

#include "ahead/work_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ahead/ahead_system.h"
#include "ahead/workers.h"
#include "common/aligned_buffer.h"
#include "common/text.h"

namespace collect {
namespace {

// Fewer files than this are read sooner than threads start.
constexpr std::size_t kFilesWorthThreads = 256;
constexpr std::size_t kFilesPerReader = 32;
constexpr unsigned kMostReaders = 8;
// Fewer readers than this, each on a processor of its own, take longer
// than the writer reading every file itself (measured side by side on
// 200,000 small files: two readers on three processors 1.02 times its
// time, three on four 0.73).
constexpr std::size_t kFewestReadersThatPay = 3;
// The window: files read ahead and not yet taken, each at most this big.
// Larger files are read at their turn.
constexpr std::size_t kFilesAhead = 64;
// Files that come from a disk keep a reader waiting, not a processor: with
// more readers and a wider window, the disk has more to do at once.
constexpr unsigned kMostReadersFromADisk = 32;
constexpr std::size_t kFilesAheadFromADisk = 256;
// Which files a reader looks at to tell whether they come from a disk: the
// first ones, then one in so many. The files come from a disk once so many
// of those looked at, and at least one in so many, had to wait for it: a
// tree in memory with a few files the system put out of it reads fastest
// with the readers it has.
constexpr std::size_t kFilesAlwaysLookedAt = 512;
constexpr std::size_t kFilesBetweenLooks = 32;
constexpr std::size_t kWaitsForADisk = 8;
constexpr std::size_t kLooksPerWait = 8;
// Readers waiting for room are woken together once this many files have
// room, not one at a time: each wake is a call into the system.
constexpr std::size_t kRoomWorthAWake = 16;
// How long the writer waits awake for a reader to finish its file before
// it sleeps until woken.
constexpr std::chrono::microseconds kWaitAwakeForAReader{50};
constexpr std::size_t kLargestAhead = 256 * 1024;
constexpr std::size_t kBufferSize = 16 * 1024;
// All the slots' buffers together: a file that would take more is read at
// its turn.
constexpr std::size_t kBytesAhead = 32 * 1024 * 1024;
// Descriptors the writer holds beside one for each level of its chain: a
// file at its turn, a canonical path's lookup, and the bundle's spare.
constexpr std::size_t kWriterDescriptors = 4;
constexpr std::size_t kReaderDescriptors = 3;

enum class SlotState : std::uint8_t { kEmpty, kReading, kRead, kFailed, kAtTurn };

struct Slot {
  // Set under the lock; the writer also looks at it without, while it
  // waits a moment for the slot's reader.
  std::atomic<SlotState> state = SlotState::kEmpty;
  char* data = nullptr;  // its part of the first buffers, or its own buffer's
  AlignedBuffer buffer;  // made for a file the first buffers cannot hold
  std::size_t capacity = 0;
  std::size_t size = 0;
  bool is_text = false;
  IoFailure failure = IoFailure::bare(FailureKind::Other);  // where kFailed
};

// What a reader makes of one file.
enum class Outcome : std::uint8_t { kRead, kFailed, kAtTurn, kAtTurnAndStop };

}  // namespace

struct WorkAhead::State {
  // kIdle: no threads and nothing held; kReading: readers take files;
  // kEnded: readers finish the file in hand and take no more.
  enum class Phase : std::uint8_t { kIdle, kReading, kEnded };
  // Where the files are seen to come from; kDisk widens the window, and
  // the writer starts the readers kept for it.
  enum class Source : std::uint8_t { kMemory, kDisk };

  const CollectedFiles* files = nullptr;
  platform::FileIdentity bundle;
  std::unique_ptr<ahead::ReadOffer> offer;

  std::mutex mutex;
  ahead::Workers readers;             // they wait for room here
  std::condition_variable slot_done;  // the writer waits here
  Phase phase = Phase::kIdle;
  Source source = Source::kMemory;
  unsigned readers_for_a_disk = 0;  // not started yet
  std::size_t looks = 0;            // files looked at to tell where they come from
  std::size_t waits = 0;            // of them, those that waited for a disk
  std::size_t buffer_bytes = 0;     // of all the slots' buffers, within kBytesAhead
  std::vector<Slot> slots;          // kFilesAheadFromADisk of them while reading
  AlignedBuffer first_buffers;      // kBufferSize for each slot
  std::size_t next_claim = 0;       // the next file a reader may take
  std::size_t released = 0;         // the writer is done with every file before it
                                    // (it holds the contents of those from it on)
  // The writer's own: the first file it took as read ahead and still holds.
  std::optional<std::size_t> first_held;
  // Whether the writer and each reader running have a processor each: only
  // then does any of them wait awake, which would take time from another.
  // Set under the lock; read without it too.
  std::atomic<bool> spare_processor = false;
  std::optional<unsigned> planned_processors;  // in place of the offer's
  std::optional<std::size_t> writer_waits_for;

  std::size_t window() const {
    return source == Source::kDisk ? kFilesAheadFromADisk : kFilesAhead;
  }
  // Files a reader may claim now.
  std::size_t room() const {
    const std::size_t end = std::min(files->size(), released + window());
    return next_claim < end ? end - next_claim : 0;
  }
  static void run_reader(void* state) { static_cast<State*>(state)->reader(); }
  void reader();
  Outcome read_file(std::size_t index, Slot& slot, ahead::FileOpener& opener, bool look,
                    std::optional<bool>& waited);
  Outcome grow_buffer(Slot& slot, std::size_t capacity);
  void note_look(bool waited);
  void end();
};

// A slot's buffer made big enough for `capacity` bytes, within what all
// the buffers may take together; a file it cannot have is read at its turn.
Outcome WorkAhead::State::grow_buffer(Slot& slot, std::size_t capacity) {
  const std::lock_guard lock(mutex);
  const std::size_t own = slot.buffer ? slot.capacity : 0;
  if (buffer_bytes - own + capacity > kBytesAhead) return Outcome::kAtTurn;
  buffer_bytes -= own;
  slot.buffer = AlignedBuffer();
  slot.buffer = AlignedBuffer::of(capacity);
  slot.data = slot.buffer.data();
  slot.capacity = slot.buffer ? capacity : 0;
  buffer_bytes += slot.capacity;
  return slot.buffer ? Outcome::kRead : Outcome::kAtTurnAndStop;
}

Outcome WorkAhead::State::read_file(std::size_t index, Slot& slot, ahead::FileOpener& opener,
                                    bool look, std::optional<bool>& waited) {
  const ahead::Opened opened = opener.open(*files, files->file(index));
  switch (opened.opening) {
    case ahead::Opening::kOpened: break;
    case ahead::Opening::kAtTurn: return Outcome::kAtTurn;
    case ahead::Opening::kStop: return Outcome::kAtTurnAndStop;
    case ahead::Opening::kFailed: slot.failure = *opened.failure; return Outcome::kFailed;
  }
  const platform::InputFile& input = opened.input;
  if (look) waited = opener.waits_for_a_disk(input);
  // The bundle, by its serial number on any device (an overlay shows one
  // file on two), is read at its turn, with every block before it written.
  if (input.identity.index == bundle.index || !input.size || *input.size > kLargestAhead) {
    return Outcome::kAtTurn;
  }
  const std::size_t size = static_cast<std::size_t>(*input.size);
  // One byte more than the size lets the read that finds the end come short.
  const std::size_t room = size + 1;
  if (slot.capacity < room) {
    const Outcome grown = grow_buffer(slot, std::max(room, kBufferSize));
    if (grown != Outcome::kRead) return grown;
  }
  std::size_t total = 0;
  for (;;) {
    const std::size_t asked = room - total;
    const Result<std::size_t> got = platform::read_some(input.file, slot.data + total, asked);
    if (!got.ok()) return Outcome::kAtTurn;
    if (got.value() == 0) break;
    total += got.value();
    if (total == room) return Outcome::kAtTurn;  // it grew: its turn sees how far
    if (total == size && got.value() < asked) break;
  }
  if (total != size) return Outcome::kAtTurn;
  slot.size = size;
  slot.is_text = is_valid_utf8(std::string_view(slot.data, size));
  return Outcome::kRead;
}

// Under the lock.
void WorkAhead::State::note_look(bool waited) {
  ++looks;
  if (waited) ++waits;
  if (waits >= kWaitsForADisk && waits * kLooksPerWait >= looks) {
    source = Source::kDisk;
    readers.wake_all();
  }
}

void WorkAhead::State::reader() {
  std::unique_ptr<ahead::FileOpener> opener;
  try {
    opener = offer->opener();
  } catch (const std::bad_alloc&) {
    const std::lock_guard lock(mutex);
    phase = Phase::kEnded;
    readers.wake_all();
    return;
  }
  std::unique_lock lock(mutex);
  for (;;) {
    readers.wait_while(lock, [&] { return phase == Phase::kReading && room() == 0; });
    if (phase != Phase::kReading) return;
    const std::size_t index = next_claim++;
    // The writer wakes one reader; each passes the wake on while there is
    // room, so that the calls into the system are made off its thread.
    const bool pass_the_wake = readers.waiting() > 0 && room() > 0;
    Slot& slot = slots[index % kFilesAheadFromADisk];
    slot.state = SlotState::kReading;
    const bool look = source == Source::kMemory &&
                      (index < kFilesAlwaysLookedAt || index % kFilesBetweenLooks == 0);
    lock.unlock();
    if (pass_the_wake) readers.wake_one();
    std::optional<bool> waited;
    Outcome outcome;
    try {
      outcome = read_file(index, slot, *opener, look, waited);
    } catch (const std::bad_alloc&) {
      // A path is made for each directory: a reader without memory for it
      // stops them all, as for a buffer.
      outcome = Outcome::kAtTurnAndStop;
    }
    ahead::lock_soon(lock, spare_processor);
    if (waited && source == Source::kMemory) note_look(*waited);
    slot.state = outcome == Outcome::kRead     ? SlotState::kRead
                 : outcome == Outcome::kFailed ? SlotState::kFailed
                                               : SlotState::kAtTurn;
    if (outcome == Outcome::kAtTurnAndStop && phase == Phase::kReading) {
      phase = Phase::kEnded;
      readers.wake_all();
    }
    if (writer_waits_for == index) {
      lock.unlock();
      slot_done.notify_one();
      ahead::lock_soon(lock, spare_processor);
    }
  }
}

void WorkAhead::State::end() {
  {
    const std::lock_guard lock(mutex);
    if (phase == Phase::kReading) phase = Phase::kEnded;
  }
  readers.join();
}

WorkAhead::WorkAhead() : state_(std::make_unique<State>()) {}

WorkAhead::WorkAhead(unsigned processors) : WorkAhead() { state_->planned_processors = processors; }

WorkAhead::~WorkAhead() { state_->end(); }

Result<ahead::Entered> WorkAhead::enter_root(platform::Directory root) {
  return lists_.enter_root(std::move(root));
}

Result<ahead::Entered> WorkAhead::enter(ahead::ListedPlace& place,
                                        const platform::Directory& parent,
                                        const platform::ListedEntry& entry, std::size_t depth) {
  return lists_.enter(place, parent, entry, depth);
}

void WorkAhead::walk_ended() { lists_.give_back(); }

void WorkAhead::start(const CollectedFiles& files, std::optional<platform::FileIdentity> bundle) {
  State& state = *state_;
  lists_.give_back();
  if (!bundle || files.size() < kFilesWorthThreads) return;
  DirectoryId root = files.file(0).directory;
  while (const std::optional<DirectoryId> parent = files.parent(root)) root = *parent;
  // Asking for the offer takes memory of its own: where there is none, the
  // run goes on as it would without it.
  std::unique_ptr<ahead::ReadOffer> offer;
  try {
    offer = ahead::read_offer_for(files, root);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!offer) return;
  // The writer's chain holds a descriptor for each level: the readers take
  // only what the limit leaves beside it, each at most its directory's, a
  // file's handle that opens nothing, and the file.
  const std::size_t writer_needs = files.deepest_depth() + 1 + kWriterDescriptors;
  if (offer->spare_descriptors() <= writer_needs) return;
  const std::size_t most =
      std::min((offer->spare_descriptors() - writer_needs) / kReaderDescriptors,
               files.size() / kFilesPerReader);
  // Readers pay only with a processor each beside the writer's, and only
  // so many of them: a file read ahead costs a reader more than the writer
  // its own read, for it is found without being opened first.
  const unsigned processors = std::max(state.planned_processors.value_or(offer->processors()), 1u);
  const std::size_t readers = std::min(
      {most, static_cast<std::size_t>(kMostReaders), static_cast<std::size_t>(processors - 1)});
  if (readers < kFewestReadersThatPay) return;
  const std::size_t all_readers =
      std::max(readers, std::min(most, std::size_t{kMostReadersFromADisk}));
  try {
    std::vector<Slot>(kFilesAheadFromADisk).swap(state.slots);
  } catch (const std::bad_alloc&) {
    std::vector<Slot>().swap(state.slots);
    return;
  }
  // The buffers most files fit in are made here, at once: a buffer a
  // reader makes first gives its thread a memory pool of its own, which
  // takes longer to set up than a small tree takes to read.
  state.first_buffers = AlignedBuffer::of(kFilesAheadFromADisk * kBufferSize);
  if (!state.first_buffers) {
    give_back();
    return;
  }
  for (std::size_t at = 0; at < kFilesAheadFromADisk; ++at) {
    state.slots[at].data = state.first_buffers.data() + at * kBufferSize;
    state.slots[at].capacity = kBufferSize;
  }
  state.buffer_bytes = kFilesAheadFromADisk * kBufferSize;
  offer->reserve_descriptors(all_readers * kReaderDescriptors + writer_needs);
  state.readers_for_a_disk = static_cast<unsigned>(all_readers - readers);
  state.files = &files;
  state.bundle = *bundle;
  state.offer = std::move(offer);
  // Each reader has a processor of its own, by the count above.
  state.spare_processor = true;
  state.phase = State::Phase::kReading;
  if (!state.readers.start(static_cast<unsigned>(readers), &State::run_reader, &state)) {
    give_back();
  }
}

void WorkAhead::let_go_taken() { state_->first_held.reset(); }

std::optional<FileReadAhead> WorkAhead::take(std::size_t index) {
  State& state = *state_;
  std::unique_lock lock(state.mutex, std::defer_lock);
  ahead::lock_soon(lock, state.spare_processor);
  if (state.phase == State::Phase::kIdle) return std::nullopt;
  if (state.source == State::Source::kDisk && state.readers_for_a_disk > 0 &&
      state.phase == State::Phase::kReading) {
    const unsigned more = std::exchange(state.readers_for_a_disk, 0u);
    state.spare_processor = false;
    lock.unlock();
    state.readers.start(more, &State::run_reader, &state);
    lock.lock();
  }
  state.released = state.first_held.value_or(index);
  // Readers are woken once the lock is let go, so that they need not wait
  // for it.
  const bool wake_a_reader =
      state.readers.waiting() > 0 && state.room() > 0 &&
      state.room() >= std::min(kRoomWorthAWake, state.files->size() - state.next_claim);
  const bool at_turn = state.next_claim <= index;
  // No reader has come to it: it is the writer's.
  if (at_turn && state.phase == State::Phase::kReading) state.next_claim = index + 1;
  const bool wait_awake = state.source == State::Source::kMemory && state.spare_processor;
  lock.unlock();
  if (wake_a_reader) state.readers.wake_one();
  if (at_turn) return std::nullopt;
  Slot& slot = state.slots[index % kFilesAheadFromADisk];
  // The slot is this file's until the writer moves past it; only its state
  // changes meanwhile.
  const auto done = [&] { return slot.state != SlotState::kReading; };
  if (!done()) {
    // A reader that has the file in hand is done with it sooner, most
    // often, than the writer could be put to sleep and woken again; not
    // where the files come from a disk, whose reads take longer, nor where
    // no processor is spare.
    if (wait_awake) ahead::wait_awake(kWaitAwakeForAReader, done);
    ahead::lock_soon(lock, state.spare_processor);
    state.writer_waits_for = index;
    state.slot_done.wait(lock, done);
    state.writer_waits_for.reset();
  }
  if (slot.state == SlotState::kFailed) return FileReadAhead{{}, false, slot.failure};
  if (slot.state != SlotState::kRead) return std::nullopt;
  if (!state.first_held) state.first_held = index;
  return FileReadAhead{std::string_view(slot.data, slot.size), slot.is_text, std::nullopt};
}

bool WorkAhead::give_back() {
  State& state = *state_;
  state.end();
  const bool held = lists_.give_back() || state.offer || !state.slots.empty();
  std::vector<Slot>().swap(state.slots);
  state.offer.reset();
  state.phase = State::Phase::kIdle;
  state.first_held.reset();
  state.readers_for_a_disk = 0;
  state.spare_processor = false;
  state.looks = 0;
  state.waits = 0;
  state.first_buffers = AlignedBuffer();
  state.buffer_bytes = 0;
  return held;
}

}  // namespace collect
