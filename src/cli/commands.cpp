#include "cli/commands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "agent/discovery.h"
#include "base/errors.h"
#include "organizer/import/pipeline.h"

namespace orvane::cli {

namespace {

// What `orvane import` was given; lives as long as the parser that fills it.
struct ImportOptions {
  CLI::App* command = nullptr;
  std::string source;
  std::string label;
  std::string mode = "one_time";
  bool move = false;
  std::string master;
  std::string library;
  bool dry_run = false;
  std::string db;
};

ImportOptions& import_options() {
  static ImportOptions o;
  return o;
}

std::optional<std::string> given(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

int run_import() {
  auto& o = import_options();
  try {
    std::filesystem::path db_path;
    if (!o.db.empty()) {
      db_path = o.db;
    } else {
      auto found = agent::discover_orvane();
      if (!found) {
        std::cerr << "No Orvane archive found. Set ORVANE_PATH or pass --db.\n";
        return 1;
      }
      db_path = found->db;
    }
    std::optional<std::filesystem::path> master;
    if (!o.master.empty()) master = std::filesystem::path(o.master);
    organizer::import_source(db_path, o.source, given(o.label), o.mode, o.move, master,
                             given(o.library), o.dry_run, std::cout);
    return 0;
  } catch (const OrvaneError& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << describe_exception(e) << "\n";
    return 1;
  }
}

}  // namespace

void add_commands(CLI::App& app) {
  auto& o = import_options();
  auto* cmd = app.add_subcommand("import", "Import photos and videos from a folder or a .zip file");
  cmd->add_option("source", o.source, "Folder or .zip file to import")->required();
  cmd->add_option("--label", o.label, "Label of the source");
  cmd->add_option("--mode", o.mode, "Import mode recorded for the source");
  cmd->add_flag("--move", o.move, "Move the files into the archive instead of copying them");
  cmd->add_option("--master", o.master, "Import into this folder without a library");
  cmd->add_option("--library", o.library,
                  "Slug of the target library (default: the default library)");
  cmd->add_flag("--dry-run", o.dry_run, "Count what would be imported without writing anything");
  cmd->add_option("--db", o.db, "Archive database (default: the discovered archive)");
  o.command = cmd;
}

int run_selected(CLI::App&) {
  auto& o = import_options();
  if (o.command && *o.command) return run_import();
  return 0;
}

}  // namespace orvane::cli
