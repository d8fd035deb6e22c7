// Where the system has no way to keep reads in flight, every file is read
// at its turn.

#include "bundle/read_ahead.h"

namespace collect {

std::unique_ptr<ReadAhead> start_read_ahead(const CollectedFiles&, const platform::FileIdentity&) {
  return nullptr;
}

}  // namespace collect
