#pragma once

// Linux only: for the read-ahead, once the files are seen to come from a
// disk.

#include <cstddef>
#include <memory>

#include "discovery/collected_files.h"

namespace collect {

/// Collected files brought into memory by threads of their own, in list
/// order, up to a bounded number of files ahead of the writer: each is
/// opened as a read at its turn opens it, beneath the root, by no link and
/// across no mount, and where the opened file is regular and small, the
/// system is asked to read its data into its cache. Nothing of a file is
/// read into the program, and nothing a run does depends on it: the
/// writer's reads only find more in memory. While it runs it holds a
/// descriptor for the root and one for each of its threads. Destroying it
/// waits for its threads and gives back all it took.
class WarmAhead {
 public:
  struct State;
  explicit WarmAhead(std::unique_ptr<State> state);
  WarmAhead(const WarmAhead&) = delete;
  WarmAhead& operator=(const WarmAhead&) = delete;
  ~WarmAhead();

  /// The writer has come to file `index`.
  void writer_at(std::size_t index);

 private:
  std::unique_ptr<State> state_;
};

/// The descriptors a running WarmAhead holds at most.
constexpr unsigned kWarmAheadDescriptors = 9;

/// Brings in the files of `files` from file `from` on, beneath the root
/// directory open as `root` (the walk's root, which stays open while it
/// runs); none where the root is not on a local file system or no thread
/// starts.
std::unique_ptr<WarmAhead> start_warm_ahead(const CollectedFiles& files, int root,
                                            std::size_t from);

}  // namespace collect
