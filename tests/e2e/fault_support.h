#pragma once

// Helpers of the fault cases: strace to fail or hold a system call at an
// exact point, and waiting for what the program makes.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace collect::e2e {

inline bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

/// strace in front of the program, injecting `inject` into the calls that
/// touch `path`.
inline std::vector<std::string> strace(const std::string& path, const std::string& inject) {
  return {"strace", "-o", "/dev/null", "-P", path, "-e", "inject=" + inject};
}

/// Waits (a bounded time) until `path` exists.
inline void wait_for(const std::string& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace collect::e2e
