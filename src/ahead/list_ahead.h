#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/failure.h"
#include "platform/platform.h"

namespace collect::ahead {

struct ListedNode;

/// Where a directory of the walk is among those listed ahead: opaque to the
/// walk, which keeps one with each directory it is in.
struct ListedPlace {
  // Valid while listing ahead goes on; once it has ended for good, its
  // nodes are gone, and a place's is never looked at again.
  ListedNode* node = nullptr;
  std::uint32_t subdirectories_met = 0;
};

/// A directory the walk goes into, opened and listed.
struct Entered {
  platform::Directory directory;
  platform::Listing listing;
  std::optional<platform::FileIdentity> identity;
  ListedPlace place;
};

/// Listing directories ahead of the walk, for `WorkAhead`. Once the walk has
/// listed enough of a tree that branches, threads of its own open and list
/// the subdirectories of what they have listed, each relative to its
/// parent's handle as the walk opens it, by no link and across no mount,
/// each whole into memory, the directories the walk comes to next first,
/// within a fixed number of listings; the walk takes a directory, handle
/// and listing, as it comes to it, and opens and lists every other itself.
class ListAhead {
 public:
  ListAhead();
  ListAhead(const ListAhead&) = delete;
  ListAhead& operator=(const ListAhead&) = delete;
  ~ListAhead();

  /// The walk's root, opened as `root`, listed.
  Result<Entered> enter_root(platform::Directory root);

  /// The subdirectory `entry` of the walk's directory `parent`, which is at
  /// `place`, `depth` levels below the root: opened as
  /// `platform::open_child` opens it and listed as `platform::list` lists
  /// it, or taken from the listers where they have it. A failure that may be
  /// for want of the descriptors or memory the listers hold makes them give
  /// everything back, and is met again; any other is the walk's, asked once.
  Result<Entered> enter(ListedPlace& place, const platform::Directory& parent,
                        const platform::ListedEntry& entry, std::size_t depth);

  /// Stops for good, and gives back every listing, thread and descriptor it
  /// holds. Whether it held any.
  bool give_back();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace collect::ahead
