// Listing ahead of the walk. The listers know the tree as far as they have
// listed it, each directory at its place in the walk's order (the ordinals
// of the subdirectories on its way from the root, compared in turn), and
// always list the first directory the walk has not passed. The walk's
// place is where it last asked for a directory they know: whatever comes
// before it is behind the walk, and is let go unlisted or untaken. The walk
// never waits for a lister.

#include "ahead/list_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ahead/ahead_system.h"

namespace collect::ahead {
namespace {

// Listers start where the walk takes longer than this for each directory,
// as long as it takes for so many directories on end: where the listings
// come from memory, the walk lists a directory faster than it could take
// one from a lister, and listers pay only where they wait for a disk.
// Only once it has listed more directories than twice its depth: a chain
// of directories gives them nothing to do before the walk gets there.
constexpr std::chrono::microseconds kSlowDirectory{40};
constexpr std::size_t kDirectoriesPerLook = 32;
constexpr unsigned kMostListers = 8;
// Listings held for the walk or being made; a larger listing is the walk's.
constexpr std::size_t kListingsAhead = 128;
constexpr std::size_t kLargestListing = 64 * 1024;
constexpr std::size_t kRoomWorthAWake = 16;
constexpr std::size_t kClaimsAtOnce = 4;
// The descriptor table is grown for this many more while the process has
// one thread: the walk holds one for each level it is in.
constexpr std::size_t kDescriptorsForTheWalk = 1024;

// A directory's place in the walk's order.
using Place = std::vector<std::uint32_t>;

struct Node {
  std::string path;      // as the walk joins it
  std::string relative;  // beneath the root
  Place place;
  // Where the walk already was when the listers started: the names of the
  // directories on its way below this one. Those before the way are behind
  // the walk.
  std::vector<std::string> way;
  bool walk_lists_it = false;                // only its subdirectories are of use
  std::optional<platform::Listing> listing;  // held for the walk
  platform::FileIdentity identity;
};

// What a lister made of one directory.
struct Listed {
  bool refused = false;  // for want of descriptors or memory
  std::optional<platform::Listing> listing;
  platform::FileIdentity identity;
  std::vector<std::string> subdirectories;
  std::vector<Node> children;  // those after the walk's way
};

}  // namespace

struct ListAhead::State {
  enum class Phase : std::uint8_t { kCounting, kListing, kEnded };

  std::mutex mutex;
  std::condition_variable can_list;
  Phase phase = Phase::kCounting;
  std::size_t listed_by_walk = 0;
  std::chrono::steady_clock::time_point round_started;  // of the walk's last kDirectoriesPerLook
  platform::File root;
  std::deque<Node> nodes;
  std::unordered_map<std::string_view, std::size_t> by_path;
  std::map<Place, std::size_t> waiting;  // to be listed
  std::map<Place, std::size_t> held;     // listed for the walk
  std::size_t in_flight = 0;
  std::optional<Place> walk_at;
  unsigned listers_waiting = 0;  // for room among the listings
  std::size_t taken_since_wake = 0;
  Threads threads;

  static void run_lister(void* state) { static_cast<State*>(state)->lister(); }
  void lister();
  Listed list_node(const std::string& relative) const;
  void settle(std::size_t index, Listed& listed);
  void add_node(Node&& made);
  bool worth_listers(std::size_t depth);
  void start(const CollectedFiles& files, DirectoryId at);
  void move_walk_to(const Place& place);
  void wake_for_room();
  void stop();
};

Listed ListAhead::State::list_node(const std::string& relative) const {
  Listed listed;
  const Result<std::optional<platform::File>> opened = open_directory_to_list(root, relative);
  if (!opened.ok()) {
    listed.refused = true;
    return listed;
  }
  if (!opened.value()) return listed;
  const platform::File& directory = *opened.value();
  const Result<platform::FileIdentity> identity = platform::file_identity(directory);
  if (!identity.ok()) return listed;
  Result<std::optional<platform::Listing>> whole = platform::list_whole(directory, kLargestListing);
  if (!whole.ok()) {
    listed.refused = true;
    return listed;
  }
  if (!whole.value()) return listed;
  platform::Listing& listing = *whole.value();
  platform::ListedEntry entry;
  try {
    for (;;) {
      const Result<bool> next = platform::next_entry(listing, entry);
      if (!next.ok()) return listed;
      if (!next.value()) break;
      if (entry.type == platform::ListedType::kDirectory) {
        listed.subdirectories.emplace_back(entry.name.view());
      }
    }
  } catch (const std::bad_alloc&) {
    listed.refused = true;
    return listed;
  }
  platform::restart(listing);
  listed.listing = std::move(whole).value();
  listed.identity = identity.value();
  return listed;
}

namespace {

// The subdirectories of `node` that come after the walk's way, made ready
// outside the lock.
void prepare_children(const Node& node, Listed& listed) {
  std::size_t from = 0;
  bool on_way = false;
  if (!node.way.empty()) {
    const auto next =
        std::find(listed.subdirectories.begin(), listed.subdirectories.end(), node.way.front());
    if (next != listed.subdirectories.end()) {
      from = static_cast<std::size_t>(next - listed.subdirectories.begin());
      on_way = true;
    }
  }
  listed.children.reserve(listed.subdirectories.size() - from);
  for (std::size_t ordinal = from; ordinal < listed.subdirectories.size(); ++ordinal) {
    const std::string& name = listed.subdirectories[ordinal];
    Node& child = listed.children.emplace_back();
    child.path = platform::join_path(node.path, name);
    child.relative = platform::join_path(node.relative, name);
    child.place.reserve(node.place.size() + 1);
    child.place = node.place;
    child.place.push_back(static_cast<std::uint32_t>(ordinal));
    child.walk_lists_it = on_way && ordinal == from;
    if (child.walk_lists_it) child.way.assign(node.way.begin() + 1, node.way.end());
  }
}

}  // namespace

// Under the lock.
void ListAhead::State::add_node(Node&& made) {
  Node& node = nodes.emplace_back(std::move(made));
  const std::size_t index = nodes.size() - 1;
  by_path.emplace(node.path, index);
  waiting.emplace(node.place, index);
}

// Under the lock: keeps the listing for the walk and makes its
// subdirectories known, unless the walk is past it.
void ListAhead::State::settle(std::size_t index, Listed& listed) {
  Node& node = nodes[index];
  const bool behind = walk_at && node.place < *walk_at;
  if (!listed.listing || (behind && !node.walk_lists_it)) return;
  for (Node& child : listed.children) add_node(std::move(child));
  if (node.walk_lists_it || behind) return;
  node.listing = std::move(listed.listing);
  node.identity = listed.identity;
  held.emplace(node.place, index);
}

void ListAhead::State::lister() {
  std::vector<std::pair<std::size_t, Node*>> claimed;
  std::vector<Listed> made;
  try {
    claimed.reserve(kClaimsAtOnce);
    made.reserve(kClaimsAtOnce);
  } catch (const std::bad_alloc&) {
    return;
  }
  std::unique_lock lock(mutex);
  for (;;) {
    while (phase == Phase::kListing &&
           (waiting.empty() || held.size() + in_flight >= kListingsAhead)) {
      ++listers_waiting;
      can_list.wait(lock);
      --listers_waiting;
    }
    if (phase != Phase::kListing) return;
    // The nodes are reached through pointers outside the lock: a node
    // stays where it is, but finding it in `nodes` reads what other
    // listers change.
    claimed.clear();
    while (claimed.size() < kClaimsAtOnce && !waiting.empty() &&
           held.size() + in_flight < kListingsAhead) {
      const auto first = waiting.begin();
      Node& node = nodes[first->second];
      claimed.push_back({first->second, &node});
      waiting.erase(first);
      ++in_flight;
    }
    lock.unlock();
    made.clear();
    bool refused = false;
    try {
      for (const auto& [index, node] : claimed) {
        Listed& listed = made.emplace_back(list_node(node->relative));
        if (listed.refused) {
          refused = true;
          break;
        }
        if (listed.listing) prepare_children(*node, listed);
      }
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    lock.lock();
    in_flight -= claimed.size();
    if (!refused) {
      try {
        for (std::size_t at = 0; at < claimed.size(); ++at) settle(claimed[at].first, made[at]);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
    if (refused) {
      phase = Phase::kEnded;
      can_list.notify_all();
      return;
    }
    for (std::size_t woken = 0;
         woken < std::min<std::size_t>(waiting.size() / kClaimsAtOnce, listers_waiting) &&
         held.size() + in_flight + woken * kClaimsAtOnce < kListingsAhead;
         ++woken) {
      can_list.notify_one();
    }
  }
}

// Under the lock: whatever comes before `place` is behind the walk.
void ListAhead::State::move_walk_to(const Place& place) {
  walk_at = place;
  for (auto behind = waiting.begin(); behind != waiting.end() && behind->first < place;) {
    behind = waiting.erase(behind);
  }
  for (auto behind = held.begin(); behind != held.end() && behind->first < place;) {
    nodes[behind->second].listing.reset();
    behind = held.erase(behind);
    ++taken_since_wake;
  }
}

// Under the lock: listers waiting for room are woken together once there
// is room for several listings, not one at a time.
void ListAhead::State::wake_for_room() {
  if (listers_waiting == 0 || waiting.empty() || held.size() + in_flight >= kListingsAhead) return;
  if (taken_since_wake < kRoomWorthAWake) return;
  taken_since_wake = 0;
  can_list.notify_all();
}

// Under the lock, on the walk's thread, as it asks for a listing.
bool ListAhead::State::worth_listers(std::size_t depth) {
  const auto now = std::chrono::steady_clock::now();
  if (listed_by_walk++ % kDirectoriesPerLook != 0) return false;
  const bool slow =
      listed_by_walk > 1 && now - round_started >= kSlowDirectory * kDirectoriesPerLook;
  round_started = now;
  return slow && listed_by_walk > 2 * depth;
}

// Under the lock, on the walk's thread while it is the process's only one.
void ListAhead::State::start(const CollectedFiles& files, DirectoryId at) {
  phase = Phase::kEnded;
  std::vector<std::string> way;
  DirectoryId top = at;
  while (const std::optional<DirectoryId> parent = files.parent(top)) {
    way.emplace_back(files.name(top).view());
    top = *parent;
  }
  std::reverse(way.begin(), way.end());
  const std::string root_path(files.name(top).view());
  std::optional<Offer> offer = offer_for(root_path);
  if (!offer) return;
  unsigned listers = std::min(kMostListers, std::max(offer->processors, 2u) - 1);
  if (offer->spare_descriptors <= 2 * listers) return;
  grow_descriptor_table(*offer, listers + kDescriptorsForTheWalk);
  root = std::move(offer->root);
  Node top_node;
  top_node.path = root_path;
  top_node.way = std::move(way);
  top_node.walk_lists_it = true;
  add_node(std::move(top_node));
  phase = Phase::kListing;
  if (!threads.start(listers, &State::run_lister, this, root)) phase = Phase::kEnded;
}

void ListAhead::State::stop() {
  {
    const std::lock_guard lock(mutex);
    phase = Phase::kEnded;
  }
  can_list.notify_all();
  threads.join();
}

ListAhead::ListAhead() : state_(std::make_unique<State>()) {}

ListAhead::~ListAhead() { give_back(); }

Result<platform::Listing> ListAhead::list(const CollectedFiles& files, DirectoryId id,
                                          const platform::Directory& directory,
                                          const std::optional<platform::FileIdentity>& identity) {
  State& state = *state_;
  try {
    const std::lock_guard lock(state.mutex);
    if (state.phase == State::Phase::kCounting) {
      if (state.worth_listers(files.depth(id))) {
        try {
          state.start(files, id);
        } catch (const std::bad_alloc&) {
          state.phase = State::Phase::kEnded;
        }
      }
    } else if (state.phase == State::Phase::kListing) {
      const auto found = state.by_path.find(std::string_view(directory.path()));
      if (found != state.by_path.end()) {
        Node& node = state.nodes[found->second];
        state.move_walk_to(node.place);
        if (node.listing) {
          state.held.erase(node.place);
          ++state.taken_since_wake;
          state.wake_for_room();
          std::optional<platform::Listing> listing = std::exchange(node.listing, std::nullopt);
          if (identity && *identity == node.identity) return std::move(*listing);
        } else {
          node.walk_lists_it = true;
          state.wake_for_room();
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Where the walk's place cannot be kept, the listers stop; the walk
    // lists its directories itself.
    const std::lock_guard lock(state.mutex);
    state.phase = State::Phase::kEnded;
    state.can_list.notify_all();
  }
  return platform::list(directory);
}

bool ListAhead::give_back() {
  State& state = *state_;
  state.stop();
  const bool held = state.root.is_open() || !state.nodes.empty();
  state.root = platform::File();
  state.by_path.clear();
  state.waiting.clear();
  state.held.clear();
  std::deque<Node>().swap(state.nodes);
  return held;
}

}  // namespace collect::ahead
