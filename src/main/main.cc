#include "main/cli.h"
#include "main/render.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  collect::platform::start_process();
  const auto args = collect::platform::command_line(argc, argv);
  int status = 1;
  if (args.ok()) {
    status = collect::run_program(args.value());
  } else {
    (void)collect::platform::write_stream(
        collect::platform::Stream::kErr,
        "Error: " + collect::render_failure(args.failure()) + "\n");
  }
  collect::platform::flush_streams();
  return status;
}
