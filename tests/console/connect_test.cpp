// `orvane connect` and `orvane whoami` as a person runs them. The console flow listens on the
// fixed port 8765, so these run inside testing/in-private-network.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "base/fs.h"
#include "support/standins.h"

using namespace orvane;

namespace {

// A file that does not exist yet reads as an empty string, which lets auth_url poll the log from
// the moment the child starts. Binary mode keeps the bytes as written, so the searches for
// multi-byte text and line ends match exactly.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would carry on.
#define REQUIRE_NETNS() \
  if (!std::getenv("ORVANE_TEST_NETNS")) GTEST_SKIP() << "runs inside testing/in-private-network"

struct Console {
  orvane::testing::TempHome home;
  orvane::testing::Standin identity{"identity"};
  std::filesystem::path out = home.path() / "connect.log";
  std::unique_ptr<orvane::testing::StandinChild> child;

  // HOME points into the temporary home, so credentials land there. The display variables are
  // emptied so that the command takes its path without a browser, which the first test looks for
  // in the log.
  void start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {(std::filesystem::path(ORVANE_BINARY_DIR) / "orvane").string(),
                                     "connect",
                                     "--identity-url",
                                     identity.url(),
                                     "--gateway-url",
                                     "http://127.0.0.1:9/gw/"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::make_unique<orvane::testing::StandinChild>(
        argv,
        std::map<std::string, std::string>{
            {"HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
        out);
  }
  // The authorization URL the command printed.
  std::string auth_url() {
    const std::string lead = "Opening browser to sign in: ";
    // Up to 500 looks, 10 ms apart, so roughly five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      auto text = slurp(out);
      auto at = text.find(lead);
      auto end = text.find('\n', at);
      // The log may be caught half written. The URL counts only once its line has ended and the
      // listening line is there too; with the lead missing, at is npos and the search for the line
      // end fails as well.
      if (at != std::string::npos && end != std::string::npos &&
          text.find("Listening for redirect on http://127.0.0.1:8765/oauth/callback ...") !=
              std::string::npos)
        return text.substr(at + lead.size(), end - at - lead.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Recorded as a non-fatal failure because the ASSERT macros cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "no URL printed: " << slurp(out);
    return "";
  }
  // The browser's return to the listener, retried until it listens.
  orvane::testing::Fetched come_back(const std::string& url) {
    for (int i = 0; i < 300; ++i) {
      try {
        // Any HTTP answer ends the loop, a 404 included; only an exception from the fetch leads to
        // another try.
        return orvane::testing::fetch(url);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    throw std::runtime_error("listener never answered");
  }
};

}  // namespace

TEST(ConsoleConnect, SignsInThroughItsOwnListenerThenWhoami) {
  REQUIRE_NETNS();
  Console c;
  c.start();
  auto url = c.auth_url();
  EXPECT_NE(slurp(c.out).find("No browser could be opened here"), std::string::npos);
  // The test plays the browser: the redirect is not followed here, so its location can be handed
  // to the listener by hand below.
  auto authorize = orvane::testing::fetch(url);
  ASSERT_EQ(authorize.status, 302);
  // A stray request must get a 404 without using up the listener, since the real callback comes
  // after it.
  auto other = c.come_back("http://127.0.0.1:8765/somewhere");
  EXPECT_EQ(other.status, 404);
  auto page = c.come_back(authorize.location);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Signed in to Tessaly"), std::string::npos);
  EXPECT_EQ(c.child->wait(30), 0) << slurp(c.out);
  auto text = slurp(c.out);
  EXPECT_NE(text.find("\xE2\x9C\x93 Signed in as ada@example.test"), std::string::npos) << text;
  // The gateway was passed with a trailing slash; the line end straight after /gw shows that it
  // was dropped.
  EXPECT_NE(text.find("Gateway:     http://127.0.0.1:9/gw\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Identity:    " + c.identity.url()), std::string::npos);
  EXPECT_NE(text.find("Credentials: " + (c.home.orvane() / "credentials.json").string()),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(c.home.orvane() / "credentials.json"));

  auto who_out = c.home.path() / "whoami.log";
  // Shares HOME with the finished connect run, so it reads the credentials that run stored.
  orvane::testing::StandinChild who(
      {(std::filesystem::path(ORVANE_BINARY_DIR) / "orvane").string(), "whoami"},
      {{"HOME", c.home.path().string()}}, who_out);
  // The sign-in is shown; the gateway it names does not run here, so the usage call fails.
  EXPECT_EQ(who.wait(30), 1);
  auto who_text = slurp(who_out);
  EXPECT_NE(who_text.find("Signed in as: ada@example.test\nGateway:      http://127.0.0.1:9/gw"),
            std::string::npos)
      << who_text;
  EXPECT_NE(who_text.find("Gateway call failed: "), std::string::npos) << who_text;
}

TEST(ConsoleConnect, StopsWithTheRightMessage) {
  REQUIRE_NETNS();
  struct Case {
    const char* name;
    std::function<void(Console&)> arrange;
    std::function<std::string(const std::string&)> tamper;
    std::string message;
  };
  auto keep = [](const std::string& u) { return u; };
  // The first tamper cuts the address at "state=" and appends its own value: "?code=x&state=abc"
  // becomes "?code=x&state=forged".
  std::vector<Case> cases = {
      {"state mismatch", nullptr,
       [](const std::string& u) { return u.substr(0, u.find("state=")) + "state=forged"; },
       "State mismatch \xE2\x80\x94 aborting (possible CSRF)."},
      {"denied",
       [](Console& c) {
         c.identity.config(
             {{"authorize_error", "access_denied"}, {"authorize_error_description", "not today"}});
       },
       keep, "OAuth error: access_denied \xE2\x80\x94 not today"},
      {"refused code",
       [](Console& c) {
         c.identity.config({{"refuse_codes", true}});
       },
       keep, "Sign-in failed: Tessaly answered 400"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Console c;
    if (k.arrange) k.arrange(c);
    c.start();
    auto authorize = orvane::testing::fetch(c.auth_url());
    // A denial also arrives as a redirect, with the error carried in its address, so all three
    // cases pass through here.
    ASSERT_EQ(authorize.status, 302);
    c.come_back(k.tamper(authorize.location));
    EXPECT_EQ(c.child->wait(30), 1);
    EXPECT_NE(slurp(c.out).find(k.message), std::string::npos) << slurp(c.out);
    EXPECT_FALSE(std::filesystem::exists(c.home.orvane() / "credentials.json"));
  }
}

TEST(ConsoleConnect, PortInUse) {
  REQUIRE_NETNS();
  httplib::Server busy;
  // Binding is done before the child starts and apart from listening, so the port is already taken
  // whenever the serving thread gets to run.
  ASSERT_TRUE(busy.bind_to_port("127.0.0.1", 8765));
  std::thread serving([&] { busy.listen_after_bind(); });
  Console c;
  c.start();
  EXPECT_EQ(c.child->wait(30), 1);
  EXPECT_NE(slurp(c.out).find("Port 8765 is in use. Stop `orvane serve` before running `orvane "
                              "connect` (the OAuth redirect needs that port)."),
            std::string::npos)
      << slurp(c.out);
  // listen_after_bind returns only once the server stops, so the join would hang without this.
  busy.stop();
  serving.join();
}
