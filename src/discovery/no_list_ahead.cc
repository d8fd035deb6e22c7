// Where the program lists with one thread, the walk lists every directory
// at its turn by itself: no listing ahead is ever made.

#include "discovery/list_ahead.h"

namespace collect {

struct ListAhead::State {};

ListAhead::ListAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
ListAhead::~ListAhead() = default;
void ListAhead::opened_directory() {}
bool ListAhead::saw_a_disk() const { return false; }
bool ListAhead::could_have_caused(const IoFailure&) const { return false; }

std::unique_ptr<ListAhead> list_ahead_of(const platform::Directory&, const ExtensionList&) {
  return nullptr;
}

}  // namespace collect
