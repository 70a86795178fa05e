// `orvane push` as a user runs it against the gateway stand-in: a push with its summary, the
// refusal without a sign-in, and a push killed with SIGKILL in the middle of a large upload that
// a second run finishes with every object present once and whole.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "cloud/push_world.h"

namespace orvane::testing {
namespace {

ProcessResult orvane_push(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVANE_BINARY_DIR "/orvane", "push"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, std::chrono::seconds(120));
  EXPECT_FALSE(r.timed_out);
  return r;
}

json record_of(const std::string& out) {
  auto brace = out.rfind("\n{");
  return json::parse(brace == std::string::npos ? out : out.substr(brace + 1), nullptr, false);
}

TEST(PushCommand, PushesTheArchiveAndPrintsItsRecord) {
  PushWorld w;
  w.add_row("personal", "Photos/2019/a.jpg", noise(3000, 1));
  w.add_row("family", "Photos/2019/b.jpg", noise(4000, 2));
  auto r = orvane_push({"--db", w.app.db_path().string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rec = record_of(r.out);
  EXPECT_EQ(rec["status"], "done") << r.out;
  EXPECT_EQ(rec["uploaded_files"], 2);
  EXPECT_EQ(w.md5s(w.originals()), w.expected_originals());
  w.expect_bookkeeping_held();

  auto again = orvane_push({"--db", w.app.db_path().string()});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Push done: 0 uploaded, 2 already in the cloud"), std::string::npos)
      << again.out;
  // The token never reaches the terminal.
  EXPECT_EQ((r.out + r.err + again.out + again.err).find(PUSH_TOKEN), std::string::npos);
}

TEST(PushCommand, WithoutASignInItStopsWithTheMessage) {
  PushWorld w(false);
  w.add_row("personal", "Photos/2019/a.jpg", noise(3000, 1));
  auto r = orvane_push({"--db", w.app.db_path().string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(cloud::SIGN_IN_EXPIRED_MESSAGE), std::string::npos) << r.err;
  EXPECT_TRUE(w.gw.requests().empty());
}

TEST(PushCommand, AKilledPushIsFinishedByTheNextOne) {
  PushWorld w;
  for (int i = 0; i < 3; ++i)
    w.add_row("personal", "Photos/2019/s" + std::to_string(i) + ".jpg", noise(5000 + i, i));
  // Above the multipart threshold: the kill lands between its parts.
  std::string big = noise(static_cast<size_t>(cloud::MULTIPART_THRESHOLD) + 4096, 42);
  w.add_row("personal", "Videos/2019/big.mov", big, true, "video");
  w.gw.config({{"part_size", 16 * 1024 * 1024}});
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/uploads/*"}, {"nth", 2}, {"stall", true}});

  Child push({ORVANE_BINARY_DIR "/orvane", "push", "--db", w.app.db_path().string()});
  auto parts_sent = [&] {
    int n = 0;
    for (const auto& r : w.gw.requests())
      if (r["method"] == "PUT" && r["path"].get<std::string>().starts_with("/v1/uploads/")) ++n;
    return n;
  };
  for (int i = 0; i < 1200 && parts_sent() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(parts_sent(), 2) << push.read_rest();
  push.kill_hard();
  EXPECT_EQ(push.wait(), -SIGKILL);

  // What went up before the kill is recorded; the half-sent file is neither recorded nor held.
  EXPECT_EQ(w.bookkeeping_rows(), 3);
  w.expect_bookkeeping_held();
  EXPECT_EQ(w.originals().count("personal/Videos/2019/big.mov"), 0u);

  w.gw.clear_faults();
  auto r = orvane_push({"--db", w.app.db_path().string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rec = record_of(r.out);
  EXPECT_EQ(rec["uploaded_files"], 1) << r.out;
  EXPECT_EQ(rec["skipped_files"], 3);
  // Every original exactly once, each whole.
  EXPECT_EQ(w.md5s(w.originals()), w.expected_originals());
  EXPECT_EQ(w.originals()["personal/Videos/2019/big.mov"]["size"], big.size());
  EXPECT_EQ(w.bookkeeping_rows(), 4);
  w.expect_bookkeeping_held();
}

}  // namespace
}  // namespace orvane::testing
