#pragma once
// What each group of console commands (one file per group) hands the console. Only the files of
// this folder include it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "db/discovery.h"

namespace CLI {
class App;
}

namespace orvane::cli {

// A command line that is wrong in a way only the command can tell (a source that does not exist,
// an unknown library): the console answers EXIT_USAGE.
ORVANE_ERROR_KIND(UsageError, OrvaneError);

struct Command {
  CLI::App* parsed = nullptr;  // the subcommand; chosen when it was parsed
  std::function<int()> run;    // runs it, answers the exit status
};
using CommandList = std::vector<Command>;

// The archive that `--db` names, which must exist (never a fresh, empty index for a mistyped
// path), else the one discovered as the agent finds it; absent when there is none.
std::optional<db::Discovered> find_archive(const std::string& db_option);
// The same, for a command that needs an existing archive.
db::Discovered require_archive(const std::string& db_option);

// One function per group, each in its own file, called from commands.cpp.
void add_serve_command(CLI::App& app, CommandList& commands);
void add_import_command(CLI::App& app, CommandList& commands);
void add_library_command(CLI::App& app, CommandList& commands);
void add_reorganize_command(CLI::App& app, CommandList& commands);
void add_account_command(CLI::App& app, CommandList& commands);
void add_push_command(CLI::App& app, CommandList& commands);

}  // namespace orvane::cli
