#pragma once

#include <span>
#include <string>

namespace collect {

/// Runs the diagnosis on its argument list (entry 0 the program name,
/// then `dir_input`, the optional `extensions` and `opt_show_headers` as
/// collect takes them): the walk and the reads of a run of collect,
/// writing no bundle. Where the run
/// would stop, it prints that file's or directory's path on standard
/// output and the run's "Error: " line on standard error (for a file that
/// is not UTF-8, a line more with the offset of its first bad sequence),
/// and returns 1; with nothing to fail, one line on standard output that
/// says so, and 0. With no operand it prints its usage and returns 2.
int run_diagnosis(std::span<const std::string> args);

}  // namespace collect
