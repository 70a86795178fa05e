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

// Runs the push and whoami commands as child processes and compares their output with the requests
// and objects that PushWorld's gateway recorded. No command line names the gateway or the sign-in,
// so the PushWorld has to be built, and its settings and faults given, before the child starts.
// This helper covers the archive push, while pushes of plain paths and whoami call run_process
// themselves.
ProcessResult orvane_push(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVANE_BINARY_DIR "/orvane", "push"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv, std::chrono::seconds(120));
  EXPECT_FALSE(r.timed_out);
  return r;
}

// Takes the text from the last line that begins with a brace, so progress lines before the record
// do no harm and indented inner braces are not mistaken for its start. With no such line the whole
// output is parsed. The final false turns exceptions off: unreadable text gives a discarded value
// instead of a parse_error.
json record_of(const std::string& out) {
  auto brace = out.rfind("\n{");
  return json::parse(brace == std::string::npos ? out : out.substr(brace + 1), nullptr, false);
}

// The first run must send both files, the second none, which shows that the first one's records
// are used.
TEST(PushCommand, PushesTheArchiveAndPrintsItsRecord) {
  PushWorld w;
  w.add_row("personal", "Photos/2019/a.jpg", noise(3000, 1));
  w.add_row("family", "Photos/2019/b.jpg", noise(4000, 2));
  auto r = orvane_push({"--db", w.app.db_path().string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rec = record_of(r.out);
  EXPECT_EQ(rec["status"], "done") << r.out;
  EXPECT_EQ(rec["uploaded_files"], 2);
  // Compares content by hash, over both libraries, so a file stored under its key with wrong bytes
  // would show.
  EXPECT_EQ(w.md5s(w.originals()), w.expected_originals());
  w.expect_bookkeeping_held();

  // Without --json the same command ends in a sentence for people, so the summary is searched for
  // as text.
  auto again = orvane_push({"--db", w.app.db_path().string()});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Push done: 0 uploaded, 2 already in the cloud"), std::string::npos)
      << again.out;
  // The token never reaches the terminal.
  EXPECT_EQ((r.out + r.err + again.out + again.err).find(PUSH_TOKEN), std::string::npos);
}

TEST(PushCommand, WithoutASignInItStopsWithTheMessage) {
  // false builds the world without a sign-in.
  PushWorld w(false);
  w.add_row("personal", "Photos/2019/a.jpg", noise(3000, 1));
  auto r = orvane_push({"--db", w.app.db_path().string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(cloud::SIGN_IN_EXPIRED_MESSAGE), std::string::npos) << r.err;
  // The refusal must come before any contact with the gateway, not from an answer of it.
  EXPECT_TRUE(w.gw.requests().empty());
}

TEST(PushCommand, AKilledPushIsFinishedByTheNextOne) {
  PushWorld w;
  for (int i = 0; i < 3; ++i)
    w.add_row("personal", "Photos/2019/s" + std::to_string(i) + ".jpg", noise(5000 + i, i));
  // Above the multipart threshold: the kill lands between its parts.
  std::string big = noise(static_cast<size_t>(cloud::MULTIPART_THRESHOLD) + 4096, 42);
  // Three small photos and one large video: the photos are expected to be done by the time the
  // video is under way.
  w.add_row("personal", "Videos/2019/big.mov", big, true, "video");
  // Parts of 16 MiB. Together with the stall on the second one, this stops the upload at a known
  // place: one part taken, the next hanging.
  w.gw.config({{"part_size", 16 * 1024 * 1024}});
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/uploads/*"}, {"nth", 2}, {"stall", true}});

  // Child is used here because run_process returns after the end of the program, and this test has
  // to act while it runs.
  Child push({ORVANE_BINARY_DIR "/orvane", "push", "--db", w.app.db_path().string()});
  // Counts part requests as the gateway saw them, the stalled one included, although it gets no
  // answer.
  auto parts_sent = [&] {
    int n = 0;
    for (const auto& r : w.gw.requests())
      if (r["method"] == "PUT" && r["path"].get<std::string>().starts_with("/v1/uploads/")) ++n;
    return n;
  };
  // Polls for up to 1200 times 50 ms, that is 60 seconds.
  for (int i = 0; i < 1200 && parts_sent() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An assertion, because a kill at any other moment would test something else; the child's output
  // is added to explain a miss.
  ASSERT_EQ(parts_sent(), 2) << push.read_rest();
  // SIGKILL cannot be caught, so the child gets no chance to tidy up or to record the upload.
  push.kill_hard();
  // wait gives a death by signal as the negative signal number, here -9.
  EXPECT_EQ(push.wait(), -SIGKILL);

  // What went up before the kill is recorded; the half-sent file is neither recorded nor held.
  EXPECT_EQ(w.bookkeeping_rows(), 3);
  w.expect_bookkeeping_held();
  EXPECT_EQ(w.originals().count("personal/Videos/2019/big.mov"), 0u);

  // Lifts the stall before the second run, which has to get the whole video through.
  w.gw.clear_faults();
  auto r = orvane_push({"--db", w.app.db_path().string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rec = record_of(r.out);
  // The three photos were recorded before the kill and are skipped, so the video is the one file
  // left: 1 uploaded, 3 skipped.
  EXPECT_EQ(rec["uploaded_files"], 1) << r.out;
  EXPECT_EQ(rec["skipped_files"], 3);
  // Every original exactly once, each whole.
  EXPECT_EQ(w.md5s(w.originals()), w.expected_originals());
  EXPECT_EQ(w.originals()["personal/Videos/2019/big.mov"]["size"], big.size());
  // The 3 rows from before the kill and the one for the video.
  EXPECT_EQ(w.bookkeeping_rows(), 4);
  w.expect_bookkeeping_held();
}

// The console push brings a shared library's share file up to date and sends it once, in the
// publishing step, as the agent's push does.
TEST(PushCommand, ASharedLibrarysShareFileGoesUpOnceWithTheIndex) {
  PushWorld w;
  w.add_row("family", "Photos/2019/a.jpg", noise(3000, 1));
  // An album with a share of scope "library" and key "family" is what makes the family library
  // shared in this test.
  w.gw.config({{"albums", json::array({{{"shares", json::array({{{"scopeType", "library"},
                                                                 {"scopeKey", "family"}}})}}})}});
  auto r = orvane_push({"--db", w.app.db_path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> sent;
  // Reads the requests and not the objects: two uploads to the same key would leave one object and
  // hide the repeat.
  for (const auto& q : w.gw.requests()) {
    std::string path = q["path"];
    if (q["method"] == "PUT" && path.starts_with("/v1/media/.orvane/shares/family_")) {
      EXPECT_TRUE(path.ends_with(".tolvshare")) << path;
      sent.push_back(path);
    }
  }
  // Must stop the test on a miss, since sent[0] is used next.
  ASSERT_EQ(sent.size(), 1u) << r.out;
  // Cutting the route off the request path leaves the object's key, which starts with
  // ".orvane/shares/family_".
  std::string key = sent[0].substr(std::string("/v1/media/").size());
  EXPECT_EQ(w.objects().count(key), 1u);
  EXPECT_EQ(w.objects().count(".orvane/shares/index.json"), 1u);
  EXPECT_EQ(w.objects().count(".orvane/manifest.json"), 1u);
}

// `orvane whoami` with the account's plan and usage, in both shapes the gateway answers, and a
// gateway that fails the call.
TEST(AccountCommand, WhoamiShowsTheSignInThePlanAndTheUsage) {
  // One world serves all the cases, so each turn of the loop has to undo what the one before it
  // set.
  PushWorld w;
  // config and fault go to the gateway as they are, and a null fault means none. out and err list
  // pieces that must occur in that stream; other text may stand around them.
  struct Case {
    const char* name;
    json config;
    json fault;
    int exit_code;
    std::vector<std::string> out, err;
  };
  // Sizes are shown in binary units: 2199023255552 / 2^30 = 2048.00 GB and 5368709120 / 2^20 =
  // 5120.0 MB. The quota of 2^50 bytes in the second case is shown as unlimited. A plan without a
  // display name is shown by its slug.
  std::vector<Case> cases = {
      {"plan and limit",
       {{"plan", {{"display_name", "Family 2 TB"}, {"slug", "family"}}},
        {"quota_bytes", 2199023255552LL},
        {"max_file_bytes", 5368709120LL}},
       nullptr,
       0,
       {"Signed in as: user-push\n", "Gateway:      " + w.gw.url() + "\n",
        "Identity:     http://127.0.0.1:9\n", "Plan:         Family 2 TB\n",
        "Usage:        0.00 GB / 2048.00 GB\n", "Max file:     5120.0 MB / file\n"},
       {}},
      {"slug only, unlimited",
       {{"plan", {{"display_name", nullptr}, {"slug", "max"}}},
        {"quota_bytes", 1125899906842624LL}},
       nullptr,
       0,
       {"Plan:         max\n", "Usage:        0.00 GB / unlimited\n"},
       {}},
      {"flat answer",
       {{"plan", {{"display_name", nullptr}, {"slug", "free"}}},
        {"quota_bytes", 5368709120LL},
        {"flat_usage", true}},
       nullptr,
       0,
       {"Plan:         free\n", "Usage:        0.00 GB / 5.00 GB\n"},
       {}},
      {"gateway fails",
       {{"plan", {{"slug", "free"}}}},
       {{"path", "/v1/account/usage"}, {"status", 500}, {"body", "down for repairs"}},
       1,
       {"Signed in as: user-push\n"},
       {"\nGateway call failed: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.gw.clear_faults();
    // Settings merge: every case starts from none of the others'.
    w.gw.config({{"flat_usage", false}, {"max_file_bytes", nullptr}});
    // Comes after the reset above; the other way round, the reset would wipe the case's own limit
    // and flat_usage.
    w.gw.config(c.config);
    if (!c.fault.is_null()) w.gw.fault(c.fault);
    auto r = run_process({ORVANE_BINARY_DIR "/orvane", "whoami"}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    for (const auto& line : c.err) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // When the call fails, the sign-in lines remain but no plan may be shown.
    if (c.exit_code != 0) EXPECT_EQ(r.out.find("Plan:"), std::string::npos) << r.out;
    // A key the case leaves out reads as null here, so the line is forbidden in each case but the
    // first, which sets a limit.
    if (c.config.value("max_file_bytes", json()).is_null())
      EXPECT_EQ(r.out.find("Max file:"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(PUSH_TOKEN), std::string::npos);
  }
}

// `orvane push PATH REMOTE`: files sent as they are under the prefix, the plan's per-file limit
// setting the too-large ones aside, and the refusals.
TEST(PushCommand, AFolderOrAFileGoesUpAsItIsUnderTheRemotePrefix) {
  // Uses files outside the archive: no rows are added and no --db is given.
  PushWorld w;
  auto dir = w.sources.path() / "Trip";
  write_bytes(dir / "a.jpg", noise(3000, 1));
  write_bytes(dir / "day 2" / "b.jpg", noise(5000, 2));
  write_bytes(dir / "big.mov", noise(3 * 1024 * 1024, 3));
  // Between the sizes of the files: big.mov has 3 MiB and is over it, the two pictures are far
  // below.
  w.gw.config({{"max_file_bytes", 2 * 1024 * 1024}});
  // The slashes around the prefix are dropped and the folder's own name is not used: Trip/a.jpg
  // becomes trips/2019/a.jpg.
  auto r = run_process({ORVANE_BINARY_DIR "/orvane", "push", dir.string(), "/trips/2019/"},
                       std::chrono::seconds(60));
  // A file set aside for its size does not make the push fail.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto objects = w.objects();
  EXPECT_EQ(objects.count("trips/2019/a.jpg"), 1u);
  EXPECT_EQ(objects.count("trips/2019/day 2/b.jpg"), 1u);
  EXPECT_EQ(objects.count("trips/2019/big.mov"), 0u);
  // The blank in "day 2" has to survive the request path, and the content must arrive unchanged.
  EXPECT_EQ(objects["trips/2019/day 2/b.jpg"]["md5"], md5_hex(read_file(dir / "day 2" / "b.jpg")));
  // Sizes are rounded to one decimal: 3000 / 1024 gives 2.9 KB, 5000 / 1024 gives 4.9 KB, and the
  // 8000 bytes together come to 0.0 MB. The escapes are the UTF-8 bytes of an arrow, a check mark
  // and a dash.
  for (const std::string& line : std::vector<std::string>{
           "Pushing 2 file(s), 0.0 MB total\n", "  Target: " + w.gw.url() + "/v1/media/\n",
           "  Skipping 1 file(s) over per-file limit (2 MB)\n",
           "  \xE2\x86\x92 trips/2019/a.jpg (2.9 KB) ... ok\n",
           "  \xE2\x86\x92 trips/2019/day 2/b.jpg (4.9 KB) ... ok\n",
           "\n\xE2\x9C\x93 Pushed 2 file(s), 0.0 MB\n",
           "\nSkipped \xE2\x80\x94 over plan per-file limit:\n  trips/2019/big.mov  (3.0 MB)\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  // Without a remote prefix the key is the bare file name.
  auto one = run_process({ORVANE_BINARY_DIR "/orvane", "push", (dir / "a.jpg").string()},
                         std::chrono::seconds(60));
  EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
  EXPECT_EQ(w.objects().count("a.jpg"), 1u);

  std::filesystem::create_directories(w.sources.path() / "empty");
  auto empty =
      run_process({ORVANE_BINARY_DIR "/orvane", "push", (w.sources.path() / "empty").string()},
                  std::chrono::seconds(60));
  // Nothing to send is a success, while the missing path below is an error with status 1.
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_NE(empty.out.find("No files to push."), std::string::npos) << empty.out;

  auto missing =
      run_process({ORVANE_BINARY_DIR "/orvane", "push", (w.sources.path() / "nowhere").string()},
                  std::chrono::seconds(60));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Not found: " + (w.sources.path() / "nowhere").string()),
            std::string::npos)
      << missing.err;

  // Set last, since it makes every later upload under /v1/media/ fail.
  w.gw.fault({{"method", "PUT"}, {"path", "/v1/media/*"}, {"status", 500}, {"body", "no room"}});
  auto failed = run_process({ORVANE_BINARY_DIR "/orvane", "push", (dir / "a.jpg").string(), "x"},
                            std::chrono::seconds(60));
  EXPECT_EQ(failed.exit_code, 1);
  // The progress line ends in FAILED on standard output, and the reason goes to standard error.
  EXPECT_NE(failed.out.find("  \xE2\x86\x92 x/a.jpg (2.9 KB) ... FAILED\n"), std::string::npos)
      << failed.out;
  EXPECT_NE(failed.err.find("    HTTP 500"), std::string::npos) << failed.err;
  EXPECT_EQ((r.out + r.err + failed.out + failed.err).find(PUSH_TOKEN), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
