#pragma once
// The parser stays out of this header: only the files that build commands include CLI11.
namespace CLI {
class App;
}

namespace orvane::cli {
// Further console commands (import, …) register here; run_selected runs the one parsed.
void add_commands(CLI::App& app);
int run_selected(CLI::App& app);
}  // namespace orvane::cli
