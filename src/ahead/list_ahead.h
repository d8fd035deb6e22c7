#pragma once

#include <memory>
#include <optional>

#include "common/failure.h"
#include "discovery/collected_files.h"
#include "platform/platform.h"

namespace collect::ahead {

/// Listing directories ahead of the walk, for `WorkAhead`. Once the walk has
/// listed enough of a tree that branches, threads of its own list the
/// directories the walk comes to next, in the walk's order, each whole into
/// memory, within a fixed number of listings; the walk takes a listing only
/// where the directory it opened is the one listed, by identity, and lists
/// every other directory itself.
class ListAhead {
 public:
  ListAhead();
  ListAhead(const ListAhead&) = delete;
  ListAhead& operator=(const ListAhead&) = delete;
  ~ListAhead();

  /// The listing of the walk's directory `id` of `files`, just opened as
  /// `directory`, whose identity is `identity`: the one listed ahead where
  /// it is that directory's, else `platform::list`'s.
  Result<platform::Listing> list(const CollectedFiles& files, DirectoryId id,
                                 const platform::Directory& directory,
                                 const std::optional<platform::FileIdentity>& identity);

  /// Stops for good, and gives back every listing, thread and descriptor it
  /// holds. Whether it held any.
  bool give_back();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace collect::ahead
