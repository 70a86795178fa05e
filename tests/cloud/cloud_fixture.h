#pragma once
// The real application over a fresh archive, signed in (or not) against the identity stand-in,
// with the per-user folder in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "cloud/http_client.h"
#include "support/app_fixture.h"
#include "support/standins.h"

namespace orvane::testing {

struct CloudWorld {
  TempHome home;
  Standin identity{"identity"};
  ScopedEnv id_env{"ORVANE_IDENTITY_URL", identity.url()};
  ScopedEnv gw_env{"ORVANE_GATEWAY_URL", std::string("http://127.0.0.1:9/gateway/")};
  ScopedEnv be_env{"ORVANE_BACKEND_URL", std::nullopt};
  AppFixture app;

  explicit CloudWorld(bool keep_store = false) : home(keep_store) {}

  // POST /api/account/connect, then the browser's trip through the stand-in's /authorize; the
  // answer of the agent's callback.
  Fetched sign_in(const json& connect_body = json::object()) {
    auto started = app.post("/api/account/connect", connect_body);
    EXPECT_EQ(started.status, 200) << started.raw;
    auto authorize = fetch(started.body["auth_url"].get<std::string>());
    EXPECT_EQ(authorize.status, 302) << authorize.body;
    return fetch(authorize.location);
  }
  std::filesystem::path orvane() const { return home.orvane(); }
  // Files in ~/.orvane whose names mark them as half-written.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(orvane(), ec)) return out;
    for (const auto& e : std::filesystem::directory_iterator(orvane()))
      if (e.path().filename().string().find(".tmp") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
};

inline int file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

}  // namespace orvane::testing
