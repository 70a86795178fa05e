#pragma once
// Runs the real HTTP application in-process on an ephemeral loopback port over a fresh archive.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/app.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace orvane::testing {

class AppFixture {
 public:
  // Creates an archive with the default libraries in a temporary folder and serves it.
  explicit AppFixture(api::ServerOptions options = {});
  ~AppFixture();
  const std::filesystem::path& master() const { return master_; }
  std::filesystem::path db_path() const { return master_ / ".orvane" / "orvane.db"; }
  db::Database& db() { return app_->db(); }
  api::App& app() { return *app_; }
  int port() const { return port_; }
  // A client addressed to 127.0.0.1:<port>, as a program on this PC would use.
  httplib::Client client() const;
  // Convenience: GET/POST/PUT/DELETE returning status and parsed JSON (null when not JSON).
  struct Answer {
    int status = 0;
    json body;
    std::string raw;
    httplib::Headers headers;
  };
  Answer get(const std::string& path, const httplib::Headers& h = {});
  Answer post(const std::string& path, const json& body = json::object(),
              const httplib::Headers& h = {});
  Answer put(const std::string& path, const json& body = json::object(),
             const httplib::Headers& h = {});
  Answer del(const std::string& path, const httplib::Headers& h = {});

 private:
  Answer wrap(const httplib::Result& r);
  TempDir dir_;
  std::filesystem::path master_;
  std::unique_ptr<api::App> app_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvane::testing
