// Reading ahead on Linux through io_uring: for each input its open, read
// and close, linked, queued and handed to the kernel together, many inputs
// to one call. The program keeps one thread; the kernel's own workers are
// bounded. No status is asked (the kernel would hand that to a worker): the
// listing said the entry is a regular file, the open does not block, and a
// read that comes short of the room shows the whole file.

#include <fcntl.h>
#include <liburing.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace collect::platform {
namespace {

constexpr unsigned kQueueEntries = 256;
// Inputs in flight, and the descriptor slots they use (registered with the
// ring, so that they never count against the process's open-file limit).
constexpr unsigned kWindowFiles = 64;
// Each slot's room, one byte more than the largest input the window reads:
// memory in flight stays under kWindowFiles times this.
constexpr std::size_t kRoom = 64 * 1024;
// Workers do the opens and reads that would block (a cold cache): enough
// for the disk to be kept busy, and no more.
constexpr unsigned kMaxWorkers = 16;

enum class Step : std::uint8_t { kOpen, kRead, kClose };

struct Entry {
  Shared<Directory> directory;
  unsigned slot = 0;
  int waiting = 0;  // completions still to come
  bool opened = false;
  int read = -1;
};

std::uint64_t tag(Entry* entry, Step step) {
  return reinterpret_cast<std::uintptr_t>(entry) | static_cast<std::uint64_t>(step);
}

}  // namespace

struct InputWindow::State {
  io_uring ring{};
  bool ring_made = false;
  std::deque<Entry> entries;  // offered and not yet taken, in list order
  // kRoom bytes a slot, made at the first offer on large pages: two page
  // faults for all of it rather than one for every 4 KiB a file first
  // touches.
  struct FreeRooms {
    void operator()(char* block) const { std::free(block); }
  };
  std::unique_ptr<char, FreeRooms> rooms;
  unsigned next_slot = 0;

  ~State() {
    // The kernel writes into the entries until their last completion.
    if (!ring_made) return;
    while (in_flight()) wait_one();
    io_uring_queue_exit(&ring);
  }

  bool in_flight() const {
    for (const Entry& entry : entries) {
      if (entry.waiting > 0) return true;
    }
    return false;
  }

  io_uring_sqe* next_sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
  }

  void complete(io_uring_cqe* cqe) {
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    Entry& entry = *reinterpret_cast<Entry*>(data & ~std::uint64_t{3});
    switch (static_cast<Step>(data & 3)) {
      case Step::kOpen: entry.opened = cqe->res >= 0; break;
      case Step::kRead: entry.read = cqe->res; break;
      case Step::kClose: break;
    }
    --entry.waiting;
  }

  // Hands what is queued to the kernel, waits for at least one completion
  // and takes in every one that has come.
  void wait_one() {
    io_uring_submit_and_wait(&ring, 1);
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      complete(cqe);
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
  }
};

InputWindow::InputWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputWindow::~InputWindow() = default;

std::unique_ptr<InputWindow> InputWindow::open() {
  auto state = std::make_unique<State>();
  // Where the ring or one of its operations is missing (an old kernel, a
  // sandbox that refuses the calls), the inputs are read plainly.
  if (io_uring_queue_init(kQueueEntries, &state->ring, 0) != 0) return nullptr;
  state->ring_made = true;
  io_uring_probe* probe = io_uring_get_probe_ring(&state->ring);
  const bool complete = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                        io_uring_opcode_supported(probe, IORING_OP_READ) &&
                        io_uring_opcode_supported(probe, IORING_OP_CLOSE);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!complete || io_uring_register_files_sparse(&state->ring, kWindowFiles) != 0) return nullptr;
  unsigned workers[2] = {kMaxWorkers, kMaxWorkers};
  (void)io_uring_register_iowq_max_workers(&state->ring, workers);
  return std::make_unique<InputWindow>(std::move(state));
}

bool InputWindow::has_room() const { return state_->entries.size() < kWindowFiles; }

void InputWindow::offer(Shared<Directory> directory, ZStringView name) {
  State& state = *state_;
  Entry& entry = state.entries.emplace_back();
  entry.directory = std::move(directory);
  entry.slot = state.next_slot;
  state.next_slot = (state.next_slot + 1) % kWindowFiles;
  // Where a short read may stop before a file's end (and for a directory
  // known by its path alone), the file is left to the plain way.
  if (!entry.directory->short_reads_end_files()) return;
  const int base = static_cast<int>(entry.directory->handle().native());
  if (state.rooms == nullptr) {
    state.rooms.reset(static_cast<char*>(std::aligned_alloc(kLargePage, kWindowFiles * kRoom)));
    if (state.rooms == nullptr) return;
    advise_large_buffer(state.rooms.get(), kWindowFiles * kRoom);
  }
  char* const room = state.rooms.get() + entry.slot * kRoom;

  io_uring_sqe* open = state.next_sqe();
  io_uring_prep_openat_direct(open, base, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                              entry.slot);
  io_uring_sqe_set_data64(open, tag(&entry, Step::kOpen));
  open->flags |= IOSQE_IO_LINK;
  io_uring_sqe* read = state.next_sqe();
  io_uring_prep_read(read, static_cast<int>(entry.slot), room, kRoom, 0);
  io_uring_sqe_set_data64(read, tag(&entry, Step::kRead));
  read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
  io_uring_sqe* close = state.next_sqe();
  io_uring_prep_close_direct(close, entry.slot);
  io_uring_sqe_set_data64(close, tag(&entry, Step::kClose));
  entry.waiting = 3;
}

void InputWindow::pass() {
  State& state = *state_;
  state.entries.emplace_back();
  state.next_slot = (state.next_slot + 1) % kWindowFiles;
}

std::optional<ReadAhead> InputWindow::take() {
  State& state = *state_;
  Entry& front = state.entries.front();
  while (front.waiting > 0) state.wait_one();
  // Empty, or filling the room: read plainly, where a status tells.
  std::optional<ReadAhead> contents;
  if (front.opened && front.read > 0 && static_cast<std::size_t>(front.read) < kRoom) {
    contents =
        ReadAhead{state.rooms.get() + front.slot * kRoom, static_cast<std::size_t>(front.read)};
  }
  state.entries.pop_front();
  return contents;
}

}  // namespace collect::platform
