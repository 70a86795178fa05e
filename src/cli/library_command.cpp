/*
 * Registers `orvane library move` and carries it out: it opens the archive, settles interrupted
 * moves, gathers the item ids and hands them to the organizer's bulk move, which reports each file
 * through a callback. The options sit in one static object that the parser fills and run_move
 * reads, so the command may run only after the parse.
 */
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/command_group.h"
#include "cli/commands.h"
#include "db/database.h"
#include "db/discovery.h"
#include "organizer/libraries.h"

namespace orvane::cli {

namespace {

// `ids` and `from` can be given together; their items are joined into one list.
struct MoveOptions {
  std::string to;
  std::string from;
  std::vector<int64_t> ids;
  std::string db;
};

// The parser keeps references to these fields after add_library_command has returned, so they need
// static storage.
MoveOptions& move_options() {
  static MoveOptions o;
  return o;
}

int64_t library_by_slug(db::Database& db, const std::string& slug) {
  auto row = db.fetchone("SELECT id FROM libraries WHERE slug = ?", {slug});
  if (!row) throw UsageError("Library not found: " + slug);
  return row->get("id").as_int();
}

int run_move() {
  auto& o = move_options();
  try {
    std::filesystem::path db_path;
    if (!o.db.empty()) {
      db_path = o.db;
    } else {
      auto found = db::discover_orvane();
      if (!found) {
        std::cerr << "No Orvane archive found. Set ORVANE_PATH or pass --db.\n";
        return 1;
      }
      db_path = found->db;
    }
    db::ScopedDatabase db(db_path);
    // Done before any rows are selected, so the `--from` query below reads the libraries as they
    // are after the settling.
    if (int64_t healed = organizer::heal_library_moves(*db))
      std::cout << "Settled interrupted moves: " << healed << std::endl;
    // Both slugs are looked up before the bulk move starts, so an unknown one ends the run with no
    // item moved by it.
    int64_t target = library_by_slug(*db, o.to);
    std::vector<int64_t> ids = o.ids;
    if (!o.from.empty()) {
      // Items with a deletion mark stay behind. Ids from the command line come first and repeats
      // are kept: ids 7 and 9 with a library holding 9 and 12 give 7, 9, 9, 12.
      for (const auto& row : db->fetchall(
               "SELECT id FROM media WHERE library_id = ? AND deleted_at IS NULL ORDER BY id",
               {library_by_slug(*db, o.from)}))
        ids.push_back(row.get("id").as_int());
    }
    std::cout << "Moving " << ids.size() << " items to " << o.to << std::endl;
    auto result =
        organizer::bulk_move_to_library(*db, ids, target, [](int64_t id, const std::string& rel) {
          // Flushed at once, so whoever watches the output sees each file as it lands.
          std::cout << "  > " << id << " " << rel << std::endl;
        });
    std::cout << "Moved: " << result.moved << "\nSkipped: " << result.skipped
              << "\nFailed: " << result.failed.size() << std::endl;
    for (const auto& f : result.failed)
      std::cout << "  ! " << f["id"].get<int64_t>() << " " << f["error"].get<std::string>()
                << std::endl;
    // Skipped items leave the status at EXIT_OK; a single failed one changes it.
    return result.failed.empty() ? EXIT_OK : EXIT_FAILED;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << describe_exception(e) << "\n";
    return 1;
  }
}

}  // namespace

void add_library_command(CLI::App& app, CommandList& commands) {
  auto& o = move_options();
  auto* lib = app.add_subcommand("library", "Work with the archive's libraries");
  lib->require_subcommand(1);
  auto* move = lib->add_subcommand("move", "Move items into another library");
  move->add_option("--to", o.to, "Slug of the target library")->required();
  move->add_option("--from", o.from, "Move every live item of the library with this slug");
  move->add_option("ids", o.ids, "Ids of the items to move");
  move->add_option("--db", o.db, "Archive database (default: the discovered archive)");
  commands.push_back({move, [] { return run_move(); }});
}

}  // namespace orvane::cli
