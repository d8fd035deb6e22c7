#pragma once

// The one way the POSIX files of the program take a call that a signal
// interrupted: the call is made again. A close is never made again, for
// the descriptor is gone whatever it returns.

#include <cerrno>

namespace collect::platform {

/// Calls `call` again for as long as it is interrupted by a signal.
template <class Call>
auto retry_on_interrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace collect::platform
