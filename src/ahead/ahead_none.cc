// Working ahead on a system that offers no sound way to do it here: every
// file is read at its turn.

#include "ahead/ahead_system.h"

namespace collect::ahead {

std::optional<Offer> offer_for(const std::string&) { return std::nullopt; }

bool for_want_of_room(const IoFailure&) { return false; }

bool may_be_want_of_room(const platform::Directory&, ZStringView, const IoFailure&,
                         const std::string&) {
  return false;
}

void grow_descriptor_table(const Offer&, std::size_t) {}

Result<std::optional<platform::File>> open_directory_beneath(const platform::File&,
                                                             const std::string&,
                                                             const platform::FileIdentity&) {
  return std::optional<platform::File>();
}

Result<std::optional<platform::File>> open_directory_to_list(const platform::File&, ZStringView) {
  return std::optional<platform::File>();
}

Result<std::optional<platform::File>> duplicate(const platform::File&) {
  return std::optional<platform::File>();
}

Result<std::optional<platform::InputFile>> open_beneath(const platform::File&, ZStringView) {
  return std::optional<platform::InputFile>();
}

bool waits_for_a_disk(const platform::InputFile&) { return false; }

struct Threads::State {};

Threads::Threads() : state_(std::make_unique<State>()) {}
Threads::~Threads() = default;
bool Threads::start(unsigned, void (*)(void*), void*, const platform::File*, std::string_view) {
  return false;
}
void Threads::join() {}

}  // namespace collect::ahead
