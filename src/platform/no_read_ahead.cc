// Where the system has no way to keep reads in flight: every input is read
// at its turn.

#include "platform/platform.h"

namespace collect::platform {

struct InputWindow::State {};

InputWindow::InputWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputWindow::~InputWindow() = default;

std::unique_ptr<InputWindow> InputWindow::open() { return nullptr; }

bool InputWindow::has_room() const { return false; }

void InputWindow::offer(Shared<Directory>, ZStringView) {}

void InputWindow::pass() {}

std::optional<ReadAhead> InputWindow::take() { return std::nullopt; }

}  // namespace collect::platform
