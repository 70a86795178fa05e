#pragma once
#include <CLI/CLI.hpp>

namespace orvane::cli {
// `orvane reorganize [--dry-run] [--purge-missing] [--report] [--db FILE]`.
void add_reorganize_command(CLI::App& app);
}  // namespace orvane::cli
