#include "support/app_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "db/paths.h"

namespace orvane::testing {

namespace {
// The application reads and writes the per-user folder (sign-in, device, pairing advertisement):
// a test must never reach the real one, or a signed-in developer's PC would hand test pairing
// codes to the real identity service. A test that chose a temporary home keeps it.
void keep_home_private() {
  const char* now = std::getenv("HOME");
  const std::string tmp = std::filesystem::temp_directory_path().string();
  if (now && std::string(now).starts_with(tmp)) return;
  static TempDir home("orvane-home");  // for the life of the process
  setenv("HOME", home.path().c_str(), 1);
}
}  // namespace

AppFixture::AppFixture(api::ServerOptions options) : dir_("orvane-app") {
  keep_home_private();
  master_ = db::init_orvane(dir_.path() / "Master library");
  app_ = api::create_app(db_path());
  port_ = app_->bind("127.0.0.1", 0, options);
  thread_ = std::thread([this] { app_->serve(); });
  for (int i = 0; i < 200; ++i) {
    httplib::Client c("127.0.0.1", port_);
    if (c.Get("/api/stats")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("test server did not come up");
}

AppFixture::~AppFixture() {
  app_->stop();
  if (thread_.joinable()) thread_.join();
}

httplib::Client AppFixture::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(120, 0);
  return c;
}

AppFixture::Answer AppFixture::wrap(const httplib::Result& r) {
  Answer a;
  if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  a.status = r->status;
  a.raw = r->body;
  a.headers = r->headers;
  a.body = json::parse(r->body, nullptr, false);
  if (a.body.is_discarded()) a.body = nullptr;
  return a;
}

AppFixture::Answer AppFixture::get(const std::string& path, const httplib::Headers& h) {
  return wrap(client().Get(path, h));
}
AppFixture::Answer AppFixture::post(const std::string& path, const json& body,
                                    const httplib::Headers& h) {
  return wrap(client().Post(path, h, body.dump(), "application/json"));
}
AppFixture::Answer AppFixture::put(const std::string& path, const json& body,
                                   const httplib::Headers& h) {
  return wrap(client().Put(path, h, body.dump(), "application/json"));
}
AppFixture::Answer AppFixture::del(const std::string& path, const httplib::Headers& h) {
  return wrap(client().Delete(path, h));
}

}  // namespace orvane::testing
