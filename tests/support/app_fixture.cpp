#include "support/app_fixture.h"

#include <stdexcept>

#include "db/paths.h"

namespace orvane::testing {

AppFixture::AppFixture(api::ServerOptions options) : dir_("orvane-app") {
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
