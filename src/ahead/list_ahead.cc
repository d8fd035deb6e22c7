// Listing ahead of the walk. Each directory listed ahead is a node; a
// node's subdirectories are nodes of its own, made when it was listed, in
// listing order, so the k-th subdirectory the walk meets in a directory is
// its k-th node. Listers take the node nobody has taken that comes first in
// the walk's order (the ordinals of the subdirectories on its way from the
// directory the walk listed itself, compared in turn), each opened
// relative to a handle of its parent kept until all of the parent's
// subdirectories are opened. The walk takes a node listed without the
// lock, waits for one being listed, and lists one nobody has come to
// itself, as a lister would. Whenever the walk lists a directory itself,
// everything listed ahead before it is behind the walk.

#include "ahead/list_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ahead/ahead_system.h"
#include "ahead/workers.h"

namespace collect::ahead {
namespace {

// Listers start once the walk has listed this many directories itself, and
// more than twice as many as it is deep: a chain of directories gives them
// nothing to do before the walk gets there.
constexpr std::size_t kDirectoriesBeforeListers = 32;
constexpr unsigned kMostListers = 8;
// Directories listed for the walk or being listed; a larger listing is the
// walk's. Past so many directories in all, the walk lists the rest itself.
constexpr std::size_t kListingsAhead = 128;
constexpr std::size_t kLargestListing = 64 * 1024;
constexpr std::size_t kMostNodes = 64 * 1024;
// Nodes go no deeper below a directory the walk listed itself, so that
// letting them go takes no deeper a stack.
constexpr std::size_t kDeepestNode = 256;
constexpr std::size_t kRoomWorthAWake = 16;
// The descriptor table is grown for this many more while the process has
// one thread: the walk holds one for each level it is in, the listings
// held for it one or two each.
constexpr std::size_t kDescriptorsForTheWalk = 1024 + 2 * kListingsAhead;
constexpr std::chrono::microseconds kWaitAwakeForALister{50};
// Where the walk comes to so many nodes on end that no lister is done with
// while listers wait for work (a chain of directories, each known only once
// its parent is listed), listing ahead only adds to the walk's time, and
// ends.
constexpr std::size_t kNodesNotReadyBeforeTheEnd = 64;

enum class NodeState : std::uint8_t {
  kWaiting,  // for a lister
  kListing,  // in a lister's hand, or the walk's
  kListed,   // handle and listing held for the walk
  kTaken,    // by the walk
  kWalks,    // the walk opens and lists it itself
};

// What listing one directory made, outside the lock.
struct Listed {
  bool refused = false;  // for want of descriptors or memory
  // The directory was read, and could not be made as it was before.
  std::optional<IoFailure> unrewound;
  platform::File handle;
  platform::File for_subdirectories;
  std::optional<platform::Listing> listing;
  platform::FileIdentity identity;
  std::vector<std::string> subdirectories;
};

}  // namespace

struct ListedNode {
  std::string name;
  // Its place in the walk's order: which of the directories the walk
  // listed itself it lies beneath, then the ordinals on the way.
  std::vector<std::uint32_t> place;
  ListedNode* parent = nullptr;
  // What follows is written before `state` becomes kListed and read after.
  std::unique_ptr<ListedNode[]> subdirectories;
  std::uint32_t subdirectory_count = 0;
  std::uint32_t unopened = 0;  // under the lock: subdirectories no one has opened
  std::atomic<NodeState> state = NodeState::kWaiting;
  platform::File handle;              // for the walk
  platform::File for_subdirectories;  // while any is unopened
  std::optional<platform::Listing> listing;
  platform::FileIdentity identity;
};

namespace {

// Lists the open directory `directory` whole into `listed`, with the names
// of its subdirectories and a handle to open them through. A listing once
// made is kept, since the directory has been read: where its
// subdirectories cannot be had, only they are not listed ahead.
void list_opened(const ListOffer& offer, const platform::File& directory, Listed& listed) {
  Result<std::optional<platform::Listing>> whole = platform::list_whole(directory, kLargestListing);
  if (!whole.ok()) {
    // For want of memory the directory is as it was; any other failure is
    // one to make it so.
    if (offer.for_want_of_room(whole.failure())) {
      listed.refused = true;
    } else {
      listed.unrewound = whole.failure();
    }
    return;
  }
  if (!whole.value()) return;
  listed.listing = std::move(whole).value();
  platform::Listing& listing = *listed.listing;
  platform::ListedEntry entry;
  try {
    for (;;) {
      const Result<bool> next = platform::next_entry(listing, entry);
      if (!next.ok() || !next.value()) break;
      if (entry.type == platform::ListedType::kDirectory) {
        listed.subdirectories.emplace_back(entry.name.view());
      }
    }
  } catch (const std::bad_alloc&) {
    listed.refused = true;
  }
  platform::restart(listing);
  Result<std::optional<platform::File>> copy = listed.refused || listed.subdirectories.empty()
                                                   ? std::optional<platform::File>()
                                                   : offer.duplicate(directory);
  if (!copy.ok()) listed.refused = true;
  if (copy.ok() && copy.value()) {
    listed.for_subdirectories = std::move(*copy.value());
  } else {
    listed.subdirectories.clear();
  }
}

// Opens the subdirectory `name` of the directory `parent` holds, by no link
// and across no mount, and lists it whole.
Listed list_subdirectory(const ListOffer& offer, const platform::File& parent, ZStringView name) {
  Listed listed;
  try {
    Result<std::optional<platform::File>> opened = offer.open_to_list(parent, name);
    if (!opened.ok()) listed.refused = true;
    if (!opened.ok() || !opened.value()) return listed;
    listed.handle = std::move(*opened.value());
    const Result<platform::FileIdentity> identity = platform::file_identity(listed.handle);
    if (!identity.ok()) return listed;
    listed.identity = identity.value();
    list_opened(offer, listed.handle, listed);
  } catch (const std::bad_alloc&) {
    listed.refused = true;
    listed.listing.reset();
  }
  return listed;
}

// In a place, the k-th subdirectory of a node comes at 2k + 1, and a link
// met after k subdirectories at 2k: a directory the walk reaches through
// it comes between theirs.
std::uint32_t ordinal_of_subdirectory(std::size_t k) {
  return static_cast<std::uint32_t>(2 * k + 1);
}
std::uint32_t ordinal_of_link(std::size_t k) { return static_cast<std::uint32_t>(2 * k); }

// The subdirectories of `node` as nodes, made outside the lock.
std::unique_ptr<ListedNode[]> nodes_below(ListedNode& node, Listed& listed) {
  const std::size_t count = listed.subdirectories.size();
  if (count == 0 || node.place.size() > kDeepestNode) return nullptr;
  std::unique_ptr<ListedNode[]> made(new ListedNode[count]);
  for (std::size_t at = 0; at < count; ++at) {
    ListedNode& below = made[at];
    below.name = std::move(listed.subdirectories[at]);
    below.parent = &node;
    below.place.reserve(node.place.size() + 1);
    below.place = node.place;
    below.place.push_back(ordinal_of_subdirectory(at));
  }
  return made;
}

bool later(const ListedNode* a, const ListedNode* b) { return a->place > b->place; }

}  // namespace

struct ListAhead::State {
  enum class Phase : std::uint8_t { kCounting, kListing, kEnded };

  std::mutex mutex;
  Workers listers;                   // they wait for nodes here
  std::condition_variable can_take;  // the walk waits here
  // Changed under the lock; the walk also reads it without.
  std::atomic<Phase> phase = Phase::kCounting;
  std::string root_path;
  std::optional<platform::FileIdentity> root_identity;
  std::unique_ptr<ListOffer> offer;  // once listers have started
  std::size_t listed_by_walk = 0;
  std::deque<ListedNode> tops;  // the directories the walk listed itself
  std::size_t node_count = 0;   // under the lock
  // Under the lock: nodes waiting for a lister, a heap with the first in
  // the walk's order on top; those the walk has passed are let go as they
  // come up.
  std::vector<ListedNode*> unclaimed;
  // Directories the walk listed itself where it was in none listed ahead:
  // every node made beneath an earlier one is behind the walk.
  std::atomic<std::uint32_t> tops_made = 0;
  std::atomic<std::size_t> held = 0;  // listed for the walk, or being listed
  std::size_t taken_since_wake = 0;   // the walk's own
  std::size_t not_ready_on_end = 0;   // the walk's own
  const ListedNode* walk_waits_for = nullptr;
  static void run_lister(void* state) { static_cast<State*>(state)->lister(); }
  void lister();
  void settle(ListedNode& node, Listed& listed, std::unique_ptr<ListedNode[]> below);
  platform::File opened(ListedNode& node, Listed& listed);
  void wake_for_room();
  void end();
  bool give_back();
  Result<Entered> list_own(platform::Directory directory, std::size_t depth,
                           const ListedNode* within, std::uint32_t ordinal);
  std::optional<Entered> take(ListedNode& parent, std::uint32_t met,
                              const platform::Directory& parent_directory, ZStringView name);
  void start();
};

// Under the lock: `node` holds what was listed for the walk, and its
// subdirectories `below` wait for a lister.
void ListAhead::State::settle(ListedNode& node, Listed& listed,
                              std::unique_ptr<ListedNode[]> below) {
  const std::size_t count = listed.subdirectories.size();
  if (below && node_count + count <= kMostNodes) {
    unclaimed.reserve(unclaimed.size() + count);
    node_count += count;
    for (std::size_t at = 0; at < count; ++at) {
      unclaimed.push_back(&below[at]);
      std::push_heap(unclaimed.begin(), unclaimed.end(), later);
    }
    node.subdirectories = std::move(below);
    node.subdirectory_count = static_cast<std::uint32_t>(count);
    node.unopened = node.subdirectory_count;
    node.for_subdirectories = std::move(listed.for_subdirectories);
    if (listers.waiting() > 0 && count > 1) listers.wake_one();
  }
  node.handle = std::move(listed.handle);
  node.listing = std::move(listed.listing);
  node.identity = listed.identity;
  node.state.store(NodeState::kListed, std::memory_order_release);
}

// Under the lock: `node` has been opened and listed, or not. Its parent's
// handle comes back to be closed once every subdirectory of it is opened.
platform::File ListAhead::State::opened(ListedNode& node, Listed& listed) {
  ListedNode& parent = *node.parent;
  platform::File done;
  if (--parent.unopened == 0) done = std::move(parent.for_subdirectories);
  if (listed.refused) {
    phase = Phase::kEnded;
    listers.wake_all();
  }
  bool kept = false;
  if (listed.listing && phase == Phase::kListing) {
    try {
      std::unique_ptr<ListedNode[]> below = nodes_below(node, listed);
      settle(node, listed, std::move(below));
      kept = true;
    } catch (const std::bad_alloc&) {
      phase = Phase::kEnded;
      listers.wake_all();
    }
  }
  if (!kept) {
    node.state = NodeState::kWalks;
    --held;
  }
  if (walk_waits_for == &node) can_take.notify_one();
  return done;
}

void ListAhead::State::lister() {
  std::unique_lock lock(mutex);
  for (;;) {
    listers.wait_while(lock, [&] {
      return phase == Phase::kListing && (unclaimed.empty() || held >= kListingsAhead);
    });
    if (phase != Phase::kListing) return;
    std::pop_heap(unclaimed.begin(), unclaimed.end(), later);
    ListedNode& node = *unclaimed.back();
    unclaimed.pop_back();
    NodeState waiting = NodeState::kWaiting;
    if (!node.state.compare_exchange_strong(waiting, NodeState::kListing)) continue;
    ++held;
    Listed listed;
    // A node made before the walk last listed a directory itself is behind
    // it.
    if (node.place.front() >= tops_made) {
      // Another lister may take the next one while this one lists.
      if (listers.waiting() > 0 && !unclaimed.empty() && held < kListingsAhead) listers.wake_one();
      lock.unlock();
      listed = list_subdirectory(*offer, node.parent->for_subdirectories, node.name);
      lock.lock();
    }
    // The parent's handle, once done with, is closed outside the lock.
    if (platform::File done = opened(node, listed); done.is_open()) {
      lock.unlock();
      done = platform::File();
      lock.lock();
    }
  }
}

// On the walk's thread: listers waiting for room are woken together once
// there is room for several listings, not one at a time.
void ListAhead::State::wake_for_room() {
  if (++taken_since_wake < kRoomWorthAWake || listers.waiting() == 0) return;
  taken_since_wake = 0;
  const std::lock_guard lock(mutex);
  if (!unclaimed.empty()) listers.wake_all();
}

// The subdirectory `name` of the walk's directory `parent_directory`, the
// `met`-th of the node `parent`: taken as listed, or listed now by the walk
// as a lister would; none where the walk is to open and list it itself.
std::optional<Entered> ListAhead::State::take(ListedNode& parent, std::uint32_t met,
                                              const platform::Directory& parent_directory,
                                              ZStringView name) {
  if (phase != Phase::kListing || met >= parent.subdirectory_count) return std::nullopt;
  ListedNode& node = parent.subdirectories[met];
  if (node.name != name.view()) return std::nullopt;
  NodeState state = node.state.load(std::memory_order_acquire);
  if (state == NodeState::kListed) {
    not_ready_on_end = 0;
  } else if (listers.waiting() > 0 && ++not_ready_on_end >= kNodesNotReadyBeforeTheEnd) {
    const std::lock_guard lock(mutex);
    phase = Phase::kEnded;
    listers.wake_all();
    return std::nullopt;
  }
  if (state == NodeState::kWaiting &&
      node.state.compare_exchange_strong(state, NodeState::kListing)) {
    // The walk is there before any lister.
    ++held;
    Listed listed = list_subdirectory(*offer, parent.for_subdirectories, name);
    platform::File done;
    {
      const std::lock_guard lock(mutex);
      done = opened(node, listed);
      if (listers.waiting() > 0 && !unclaimed.empty()) listers.wake_one();
    }
  } else if (state == NodeState::kListing) {
    // A lister that has the directory in hand is done with it sooner, most
    // often, than the walk could be put to sleep and woken again.
    wait_awake(kWaitAwakeForALister, [&] { return node.state != NodeState::kListing; });
    std::unique_lock lock(mutex);
    walk_waits_for = &node;
    can_take.wait(lock, [&] { return node.state != NodeState::kListing; });
    walk_waits_for = nullptr;
  }
  if (node.state.load(std::memory_order_acquire) != NodeState::kListed ||
      phase != Phase::kListing) {
    return std::nullopt;
  }
  std::string path = platform::join_path(parent_directory.path(), name);
  node.state = NodeState::kTaken;
  --held;
  wake_for_room();
  Entered entered{platform::Directory(std::move(path), std::move(node.handle)),
                  std::move(*node.listing),
                  node.identity,
                  {&node, 0}};
  node.listing.reset();
  return entered;
}

// On the walk's thread while it is the process's only one.
void ListAhead::State::start() {
  phase = Phase::kEnded;
  std::unique_ptr<ListOffer> made = list_offer_for(root_path);
  if (!made) return;
  // Listers pay only with a processor each beside the walk's.
  const unsigned count = std::min(kMostListers, made->processors() - 1);
  if (count == 0 || made->spare_descriptors() <= 2 * count) return;
  made->reserve_descriptors(count + kDescriptorsForTheWalk);
  offer = std::move(made);
  phase = Phase::kListing;
  if (!listers.start(count, &State::run_lister, this)) phase = Phase::kEnded;
}

// The walk's own directory, listed whole and made a node where listers may
// go beneath it (on the root's device, which is a local disk's or
// memory's), and as `platform::list` lists it everywhere else. Its place
// is at `ordinal` below the node `within`, where the walk is in one.
Result<Entered> ListAhead::State::list_own(platform::Directory directory, std::size_t depth,
                                           const ListedNode* within, std::uint32_t ordinal) {
  const std::optional<platform::FileIdentity> identity =
      platform::held_directory_identity(directory);
  if (phase == Phase::kCounting && ++listed_by_walk >= kDirectoriesBeforeListers &&
      listed_by_walk > 2 * depth) {
    try {
      start();
    } catch (const std::bad_alloc&) {
      phase = Phase::kEnded;
    }
  }
  if (phase == Phase::kListing && identity && root_identity &&
      identity->volume == root_identity->volume) {
    Listed listed;
    list_opened(*offer, directory.handle(), listed);
    if (listed.unrewound) return *listed.unrewound;
    std::unique_lock lock(mutex);
    if (listed.refused) {
      phase = Phase::kEnded;
      listers.wake_all();
    }
    if (listed.listing && phase == Phase::kListing) {
      ListedNode& node = tops.emplace_back();
      if (within != nullptr) {
        node.place = within->place;
        node.place.push_back(ordinal);
      } else {
        node.place.push_back(++tops_made);
      }
      listed.identity = *identity;
      std::unique_ptr<ListedNode[]> below = nodes_below(node, listed);
      settle(node, listed, std::move(below));
      node.state = NodeState::kTaken;
      Entered entered{std::move(directory), std::move(*node.listing), identity, {&node, 0}};
      node.listing.reset();
      return entered;
    }
    lock.unlock();
    if (listed.listing) {
      return Entered{std::move(directory), std::move(*listed.listing), identity, {}};
    }
  }
  Result<platform::Listing> listing = platform::list(directory);
  // Room for a listing is the program's own memory.
  if (!listing.ok() && offer && offer->for_want_of_room(listing.failure()) && give_back()) {
    listing = platform::list(directory);
  }
  if (!listing.ok()) return listing.failure();
  return Entered{std::move(directory), std::move(listing).value(), identity, {}};
}

// On the walk's thread: stops the listers and lets go every node.
bool ListAhead::State::give_back() {
  end();
  const bool any = !tops.empty();
  std::vector<ListedNode*>().swap(unclaimed);
  // Emptied in place: a deque made anew takes memory of its own, and this
  // is what the walk does where memory has run out.
  tops.clear();
  node_count = 0;
  held = 0;
  return any;
}

void ListAhead::State::end() {
  {
    const std::lock_guard lock(mutex);
    phase = Phase::kEnded;
  }
  listers.join();
}

ListAhead::ListAhead() : state_(std::make_unique<State>()) {}

ListAhead::~ListAhead() { give_back(); }

Result<Entered> ListAhead::enter_root(platform::Directory root) {
  State& state = *state_;
  state.root_path = root.path();
  // Listers start further down the walk: the root's listing makes no node.
  Result<Entered> entered = state.list_own(std::move(root), 0, nullptr, 0);
  if (entered.ok()) state.root_identity = entered.value().identity;
  return entered;
}

Result<Entered> ListAhead::enter(ListedPlace& place, const platform::Directory& parent,
                                 const platform::ListedEntry& entry, std::size_t depth) {
  State& state = *state_;
  // Nodes are freed only when listing ahead ends for good: from then on a
  // place's node is never looked at.
  ListedNode* const node = state.phase == State::Phase::kListing ? place.node : nullptr;
  std::uint32_t ordinal = ordinal_of_link(place.subdirectories_met);
  if (node != nullptr && entry.type == platform::ListedType::kDirectory) {
    const std::uint32_t met = place.subdirectories_met++;
    ordinal = ordinal_of_subdirectory(met);
    if (std::optional<Entered> taken = state.take(*node, met, parent, entry.name)) {
      return std::move(*taken);
    }
  }
  Result<platform::Directory> opened = platform::open_child(parent, entry.name);
  if (!opened.ok() && state.offer &&
      state.offer->may_be_want_of_room(parent, entry.name, opened.failure()) && give_back()) {
    opened = platform::open_child(parent, entry.name);
  }
  if (!opened.ok()) return opened.failure();
  return state.list_own(std::move(opened).value(), depth, node, ordinal);
}

bool ListAhead::give_back() { return state_->give_back(); }

}  // namespace collect::ahead
