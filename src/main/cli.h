#pragma once

#include <span>
#include <string>

#include "common/failure.h"

namespace collect {

/// The operands' defaults and meaning.
inline constexpr std::string_view kDefaultExtensions = "rs,txt,svg";

/// Runs the program on its argument list (entry 0 the program name) and
/// returns the exit status: 0 for a run that succeeded or found nothing,
/// 1 for every failure. Writes the outcome line to standard output, or the
/// "Error: " line to standard error. With fewer than two operands it
/// writes the usage text to standard error and ends the process with
/// status 1 at once.
int run_program(std::span<const std::string> args);

/// The process's whole life around a program: its operands from the
/// platform (an operand that is not text is its "Error: " line and status
/// 1), `program` on them, and the standard streams written out. Returns
/// the exit status.
int run_process(int argc, char** argv, int (*program)(std::span<const std::string>));

/// Writes the usage and example lines to standard error, naming the
/// program as `args` (entry 0, where there is one) started it.
void write_usage(std::span<const std::string> args, std::string_view operands,
                 std::string_view example);

/// The run itself, after the operand count has been checked: discovery,
/// the bundle and the outcome line.
Status run(std::span<const std::string> args);

}  // namespace collect
