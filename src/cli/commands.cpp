#include "cli/commands.h"

namespace orvane::cli {

void add_commands(CLI::App&) {}

int run_selected(CLI::App&) { return 0; }

}  // namespace orvane::cli
