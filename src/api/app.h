#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "db/database.h"

namespace orvane::api {

inline constexpr const char* APP_TITLE = "Orvane";
inline constexpr const char* APP_VERSION = "0.1.0";
inline constexpr const char* CLOUD_WEB_ORIGIN = "https://app.nimbrel.com";
inline constexpr const char* PAIR_HEADER = "X-Orvane-Pair";
inline constexpr const char* PAIR_CHECK_PATH = "/api/pair/check";

// What every route module is handed: the one shared database and where it lives.
struct AppContext {
  std::shared_ptr<db::Database> db;
  std::filesystem::path db_path;
  // Folder of a built web front end, when one is present beside the program.
  std::optional<std::filesystem::path> frontend_dir;
};

class App {
 public:
  App(AppContext ctx, std::vector<std::string> cors_origins);
  ~App();
  AppContext& context() { return ctx_; }
  db::Database& db() { return *ctx_.db; }
  Router& router() { return router_; }
  // The full layer chain: change marker, pairing gate, cross-origin layer, error translation,
  // routes.
  Response handle(Request& req);
  // Binds host:port (0 picks a free port) and returns the port; throws when the port is taken.
  int bind(const std::string& host, int port, ServerOptions options = {});
  // Serves until stop(); when the server stopped in an orderly way, runs the stop steps in the
  // order they were added and then closes the database.
  bool serve();
  void stop();
  // Something that uses the database beyond the requests (the backup loop) ends here first.
  void add_stop_step(std::function<void()> step);
  // Connections the server holds open right now.
  size_t connection_count() const { return server_ ? server_->connection_count() : 0; }
  const std::vector<std::string>& cors_origins() const { return cors_origins_; }

 private:
  Response cors_layer(Request& req, const Next& next);
  Response gate_layer(Request& req, const Next& next);
  Response error_layer(Request& req, const Next& next);
  AppContext ctx_;
  std::vector<std::string> cors_origins_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::vector<std::function<void()>> stop_steps_;
};

// Builds the application on an archive database: opens and migrates it, runs the start-up
// repairs, registers the routes. Throws when the database cannot be opened or migrated.
// `frontend_dir` replaces the search for a built front end beside the program (tests).
std::unique_ptr<App> create_app(const std::filesystem::path& db_path,
                                std::optional<std::filesystem::path> frontend_dir = std::nullopt);

std::vector<std::string> allowed_origins();
bool is_trusted_local_origin(const Request& req);
void heal_master_path(db::Database& db, const std::filesystem::path& db_path);
void sync_tunnel_url(db::Database& db);
std::string landing_page();

}  // namespace orvane::api
