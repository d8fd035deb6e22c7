#include "main/cli.h"

#include <vector>

#include "ahead/work_ahead.h"
#include "bundle/bundle.h"
#include "discovery/discovery.h"
#include "main/render.h"
#include "platform/platform.h"

namespace collect {

namespace {

void report_failure(const IoFailure& failure) {
  // A failure to write this line changes nothing: the status is 1 anyway.
  (void)platform::write_stream(platform::Stream::kErr, "Error: " + render_failure(failure) + "\n");
}

}  // namespace

Status run(std::span<const std::string> args) {
  const std::string& dir_input = args[1];
  const std::string& dir_output = args[2];
  const ExtensionList extensions =
      parse_extension_list(args.size() > 3 ? std::string_view(args[3]) : kDefaultExtensions);
  const bool show_headers = !(args.size() > 4 && args[4] == "false");

  CollectedFiles files;
  WorkAhead ahead;
  if (const Status walked = collect_files(dir_input, extensions, files, ahead); !walked.ok())
    return walked;
  if (files.empty()) {
    return platform::write_stream(platform::Stream::kOut,
                                  "No matching files found in '" + dir_input + "'.\n");
  }
  Result<Bundle> bundle = write_bundle(dir_output, files, show_headers, ahead);
  if (!bundle.ok()) return bundle.failure();
  // The bundle stays open until its summary line is out.
  return platform::write_stream(
      platform::Stream::kOut,
      "Collected " + std::to_string(files.size()) + " files into '" + bundle.value().path + "'.\n");
}

int run_process(int argc, char** argv, int (*program)(std::span<const std::string>)) {
  platform::start_process();
  const Result<std::vector<std::string>> args = platform::command_line(argc, argv);
  int status = 1;
  if (args.ok()) {
    status = program(args.value());
  } else {
    report_failure(args.failure());
  }
  platform::flush_streams();
  return status;
}

void write_usage(std::span<const std::string> args, std::string_view operands,
                 std::string_view example) {
  const std::string program = args.empty() ? std::string() : args[0];
  (void)platform::write_stream(platform::Stream::kErr,
                               "Usage: " + program + " " + std::string(operands) +
                                   "\nExample: " + program + " " + std::string(example) + "\n");
}

int run_program(std::span<const std::string> args) {
  if (args.size() < 3) {
    write_usage(args, "<dir_input> <dir_output> <extensions> [opt_show_headers]",
                "./input ./output rs,txt true");
    platform::exit_process(1);
  }
  if (const Status ran = run(args); !ran.ok()) {
    report_failure(ran.failure());
    return 1;
  }
  return 0;
}

}  // namespace collect
