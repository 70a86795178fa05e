/*
 * Builds the console's command tree, parses the arguments and turns what the chosen command
 * returns or throws into an exit status. The group functions fill one list of commands, and after
 * a successful parse the loop runs the entry whose subcommand was parsed. Standard output is
 * flushed before an error is written, so a report's lines come out ahead of the error that ended
 * it.
 */
#include "cli/commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "api/app.h"
#include "base/fs.h"
#include "base/log.h"
#include "cli/command_group.h"

namespace orvane::cli {

std::optional<db::Discovered> find_archive(const std::string& db_option) {
  if (db_option.empty()) return db::discover_orvane();
  // A path that was named must lead to an archive, so absence throws here; only discovery without
  // a path may answer absent.
  auto found = db::discover_orvane(path_from_utf8(db_option));
  if (!found)
    throw UsageError("No archive database at " +
                     path_utf8(resolve_path(path_from_utf8(db_option))));
  return found;
}

db::Discovered require_archive(const std::string& db_option) {
  auto found = find_archive(db_option);
  if (!found) throw UsageError("No Orvane archive found. Set ORVANE_PATH or pass --db.");
  return *found;
}

namespace {

void add_all(CLI::App& app, CommandList& commands) {
  add_serve_command(app, commands);
  add_import_command(app, commands);
  add_library_command(app, commands);
  add_reorganize_command(app, commands);
  add_account_command(app, commands);
  add_push_command(app, commands);
}

}  // namespace

int console_main(int argc, char** argv) {
  CLI::App app{"Orvane console commands", "orvane"};
  app.set_version_flag("--version", std::string("orvane ") + api::APP_VERSION);
  // A bare `orvane` is therefore a parse error and ends with EXIT_USAGE.
  app.require_subcommand(1);
  CommandList commands;
  add_all(app, commands);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are answers, not failures; every other parse error is bad usage.
    int code = app.exit(e);
    return code == 0 ? EXIT_OK : EXIT_USAGE;
  }
  for (const auto& c : commands) {
    if (!c.parsed || !c.parsed->parsed()) continue;
    try {
      // UsageError is a kind of OrvaneError, so its handler must stay first; behind the other one,
      // a wrong argument would end with EXIT_FAILED.
      return c.run();
    } catch (const UsageError& e) {
      std::cout.flush();
      std::cerr << "Error: " << e.what() << "\n"
                << "Run 'orvane " << c.parsed->get_name() << " --help' for the accepted options.\n";
      return EXIT_USAGE;
    } catch (const OrvaneError& e) {
      std::cout.flush();
      std::cerr << "Error: " << e.what() << "\n";
      return EXIT_FAILED;
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "Error: " << describe_exception(e) << "\n";
      return EXIT_FAILED;
    }
  }
  return EXIT_USAGE;
}

}  // namespace orvane::cli
