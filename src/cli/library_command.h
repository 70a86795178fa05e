#pragma once
#include <CLI/CLI.hpp>

namespace orvane::cli {
// `orvane library move`: moves items between libraries from the console.
void add_library_commands(CLI::App& app);
}  // namespace orvane::cli
