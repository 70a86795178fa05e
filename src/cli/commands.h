#pragma once
#include <CLI/CLI.hpp>

namespace orvane::cli {
// Further console commands (import, …) register here; run_selected runs the one parsed.
void add_commands(CLI::App& app);
int run_selected(CLI::App& app);
// `connect` and `whoami` (account_command.cpp).
void add_account_commands(CLI::App& app);
}  // namespace orvane::cli
