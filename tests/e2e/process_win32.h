#pragma once

#include <string>

#include "e2e/harness.h"

namespace collect::e2e {

/// Runs the program with exactly `arguments` after its own quoted path on
/// the command line (UTF-8), as CreateProcessW hands it over.
RunResult run_command_line(const std::string& arguments, const RunOptions& options);

/// The same with the whole command line given, program name included; an
/// empty `line` starts the program with an empty command line.
RunResult run_exact_command_line(const std::string& line, const RunOptions& options);

}  // namespace collect::e2e
