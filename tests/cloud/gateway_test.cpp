// The gateway client against the gateway stand-in over real sockets.
#include "cloud/gateway.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/time.h"
#include "cloud/activity.h"
#include "cloud/cloud_fixture.h"
#include "cloud/http_client.h"
#include "cloud/throttle.h"
#include "support/app_fixture.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using cloud::Credentials;

const std::string TOKEN = "gw-secret-token-7f3a9c";

// Repeatable noise: the same length and seed give the same bytes, so a digest can be computed
// again at will. The top byte of the state is taken because the low bits of such a generator
// repeat after short periods. The unsigned arithmetic wraps, which is well defined.
std::string bytes_of(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Gateway {
  TempDir root{"orvane-gw-root"};
  TempDir work{"orvane-gw-work"};
  Standin gw{"gateway", {"--root", root.path().string(), "--token", TOKEN}};
  Credentials creds;

  Gateway() {
    // The trailing slash makes every test also check that the client joins address and path
    // without doubling it.
    creds.gateway_url = gw.url() + "/";
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = TOKEN;
    // An hour of validity keeps the token from expiring during a test, so nothing should need the
    // identity address above, where no service is expected to listen.
    creds.expires_at = static_cast<int64_t>(unix_now()) + 3600;
    creds.sub = "user-1";
  }
  // The overrides hold for the whole process. Resetting them in the destructor also covers a test
  // that leaves early through a failed ASSERT.
  ~Gateway() {
    cloud::set_multipart_threshold_for_tests(std::nullopt);
    cloud::set_timeout_override(std::nullopt);
  }
  fs::path file(const std::string& name, const std::string& content) {
    auto p = work.path() / name;
    write_bytes(p, content);
    return p;
  }
  json object(const std::string& key) {
    auto objs = gw.state()["objects"];
    std::string full = "account/" + key;
    return objs.contains(full) ? objs[full] : json();
  }
  // rfind with position 0 is a starts-with test. The final slash of a prefix therefore matters:
  // "/v1/uploads" matches the start call and all calls below it, while "/v1/uploads/" leaves the
  // start call out.
  std::vector<json> requests(const std::string& method, const std::string& path_prefix) {
    std::vector<json> out;
    for (const auto& r : gw.requests())
      if (r["method"] == method && r["path"].get<std::string>().rfind(path_prefix, 0) == 0)
        out.push_back(r);
    return out;
  }
};

TEST(Gateway, UploadArrivesByteIdenticalWithKeyEncodedBySegment) {
  Gateway g;
  // The odd 7 bytes keep the size from being a multiple of a round block size, so a lost or padded
  // last block would change the digest.
  std::string content = bytes_of(300 * 1024 + 7, 1);
  auto local = g.file("pic.jpg", content);
  std::vector<int64_t> seen;
  std::string key = "family/Photos/2019/My pic \xC3\xA9.jpg";
  cloud::put_file(g.creds, key, local, [&](int64_t n) { seen.push_back(n); });

  auto obj = g.object(key);
  ASSERT_TRUE(obj.is_object()) << g.gw.state().dump();
  EXPECT_EQ(obj["md5"], md5_hex(content));
  EXPECT_EQ(obj["size"], content.size());
  auto puts = g.requests("PUT", "/v1/media/");
  ASSERT_EQ(puts.size(), 1u);
  // Each path segment is encoded by itself: slashes stay separators, the space becomes %20, and
  // the two UTF-8 bytes of the accented letter become %C3%A9.
  EXPECT_EQ(puts[0]["target"], "/v1/media/family/Photos/2019/My%20pic%20%C3%A9.jpg");
  EXPECT_EQ(puts[0]["headers"]["Authorization"], "Bearer " + TOKEN);
  EXPECT_EQ(puts[0]["headers"]["User-Agent"], "orvane-organizer/0.1");
  EXPECT_EQ(puts[0]["headers"]["Content-Type"], "image/jpeg");
  EXPECT_EQ(puts[0]["headers"]["Content-Length"], std::to_string(content.size()));
  EXPECT_TRUE(g.requests("POST", "/v1/uploads").empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), static_cast<int64_t>(content.size()));
  // Progress is a running total, not the size of each block, so it must strictly rise and end at
  // the file size.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

TEST(Gateway, ThresholdDecidesBetweenOnePutAndParts) {
  Gateway g;
  const int64_t threshold = 2 * 1024 * 1024;
  const int64_t part = 1024 * 1024;
  cloud::set_multipart_threshold_for_tests(threshold);
  g.gw.config({{"part_size", part}});

  // A file of exactly the threshold still goes in one PUT; only a larger one is split.
  std::string at = bytes_of(threshold, 2);
  cloud::put_file(g.creds, "a/at.bin", g.file("at.bin", at));
  EXPECT_TRUE(g.requests("POST", "/v1/uploads").empty());
  EXPECT_EQ(g.object("a/at.bin")["md5"], md5_hex(at));

  // One byte more gives 2097153 bytes, which in parts of 1048576 makes two full parts and a third
  // of a single byte.
  std::string above = bytes_of(threshold + 1, 3);
  std::vector<int64_t> seen;
  cloud::put_file(g.creds, "a/above.mov", g.file("above.mov", above),
                  [&](int64_t n) { seen.push_back(n); });
  EXPECT_EQ(g.object("a/above.mov")["md5"], md5_hex(above));
  auto starts = g.requests("POST", "/v1/uploads");
  // At least one, because this prefix also matches the call that completes the upload. The start
  // call is the first of them.
  ASSERT_GE(starts.size(), 1u);
  auto start = json::parse(starts[0]["body"].get<std::string>());
  EXPECT_EQ(start["path"], "a/above.mov");
  EXPECT_EQ(start["size"], threshold + 1);
  EXPECT_EQ(start["contentType"], "video/quicktime");
  auto parts = g.requests("PUT", "/v1/uploads/");
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) {
    // The upload id holds a "/", sent encoded.
    EXPECT_NE(p["target"].get<std::string>().find("/v1/uploads/mp%2F"), std::string::npos)
        << p["target"];
    EXPECT_EQ(p["headers"]["Content-Type"], "application/octet-stream");
  }
  EXPECT_EQ(g.requests("POST", "/v1/uploads/").size(), 1u);  // one complete
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), threshold + 1);
  // The second part's count starts at the part size.
  auto second = std::find_if(seen.begin(), seen.end(), [&](int64_t n) { return n > part; });
  ASSERT_NE(second, seen.end());
  EXPECT_LE(*second, part + 65536);
  EXPECT_EQ(g.gw.state()["open_uploads"], 0);
}

TEST(Gateway, WithoutMultipartTheWholeFileGoesInOnePut) {
  Gateway g;
  // The file is 100 bytes over this threshold, so the client does try to start an upload in parts
  // and learns only from the answer that the gateway has none.
  cloud::set_multipart_threshold_for_tests(1024 * 1024);
  g.gw.config({{"multipart", false}});
  std::string content = bytes_of(1024 * 1024 + 100, 4);
  cloud::put_file(g.creds, "b/big.mp4", g.file("big.mp4", content));
  // Exactly one POST: the attempt to start. A complete call would match this prefix too and make
  // it two.
  EXPECT_EQ(g.requests("POST", "/v1/uploads").size(), 1u);
  EXPECT_EQ(g.requests("PUT", "/v1/media/").size(), 1u);
  EXPECT_EQ(g.object("b/big.mp4")["md5"], md5_hex(content));
}

// Faults on the second part (the second PUT below /v1/uploads/); each row: the fault, whether the
// upload succeeds, how many tries part 2 gets, and the kind and text of the failure.
TEST(Gateway, PartFailuresAreRetriedAsTheirKindAsks) {
  // message is the beginning of the expected error, and unreachable tells a broken connection from
  // an answer with an error status. Both count only in rows that fail.
  struct Case {
    const char* name;
    json fault;
    bool succeeds;
    size_t tries_of_part2;
    bool unreachable;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"503 twice then success",
       {{"status", 503}, {"times", 2}, {"body", "busy"}},
       true,
       3,
       false,
       ""},
      {"403 ends at once",
       {{"status", 403}, {"body", "{\"error\":\"forbidden\"}"}},
       false,
       1,
       false,
       "part 2 of c/v.mp4: HTTP 403: {\"error\":\"forbidden\"}"},
      {"429 with a retry hint ends at once",
       {{"status", 429}, {"retry_after", 1}, {"body", "slow down"}},
       false,
       1,
       false,
       "part 2 of c/v.mp4: HTTP 429: slow down"},
      {"503 three times",
       {{"status", 503}, {"times", 3}, {"body", "busy"}},
       false,
       3,
       false,
       "part 2 of c/v.mp4: HTTP 503: busy"},
      {"a cut mid-part is retried", {{"cut", true}, {"cut_after", 100000}}, true, 2, false, ""},
      {"cut three times",
       {{"cut", true}, {"cut_after", 100000}, {"times", 3}},
       false,
       3,
       true,
       "part 2 of c/v.mp4: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    cloud::set_multipart_threshold_for_tests(1024 * 1024);
    g.gw.config({{"part_size", 512 * 1024}});
    json f = c.fault;
    f["method"] = "PUT";
    f["path"] = "/v1/uploads/*";
    // Counts matching requests, and the parts go out in order, so the second match is the first
    // try of part 2. With "times" 2, matches two and three fail and the fourth passes: three tries
    // of that part.
    f["nth"] = 2;
    g.gw.fault(f);
    // At 524288 bytes a part this makes two full parts and a last one of 5 bytes, so a part still
    // follows the faulty one.
    std::string content = bytes_of(1024 * 1024 + 5, 5);
    auto local = g.file("v.mp4", content);
    std::optional<std::string> error;
    bool unreachable = false;
    // GatewayUnreachable is a kind of GatewayError, so it must be caught first, or a lost
    // connection would be recorded as an answer.
    try {
      cloud::put_file(g.creds, "c/v.mp4", local);
    } catch (const cloud::GatewayUnreachable& e) {
      error = e.what();
      unreachable = true;
    } catch (const cloud::GatewayError& e) {
      error = e.what();
    }
    size_t part2 = 0;
    // Counted by the end of the path, since the PUTs of the other parts share the same prefix.
    for (const auto& r : g.requests("PUT", "/v1/uploads/"))
      if (r["path"].get<std::string>().ends_with("/parts/2")) ++part2;
    EXPECT_EQ(part2, c.tries_of_part2);
    auto aborts = g.requests("DELETE", "/v1/uploads/");
    if (c.succeeds) {
      // The streamed text is evaluated only when the check fails, that is when error holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(error) << *error;
      EXPECT_EQ(g.object("c/v.mp4")["md5"], md5_hex(content));
      EXPECT_TRUE(aborts.empty());
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(unreachable, c.unreachable) << *error;
      EXPECT_TRUE(error->starts_with(c.message)) << *error;
      EXPECT_TRUE(g.object("c/v.mp4").is_null());
      // Giving up must release the upload at the gateway with exactly one DELETE, however many
      // tries the part had.
      EXPECT_EQ(aborts.size(), 1u);
      EXPECT_EQ(g.gw.state()["open_uploads"], 0);
      EXPECT_EQ(g.gw.state()["aborted_uploads"], 1);
    }
  }
}

// Failures around the parts: the abort goes out once an upload exists, never before, and a
// failing abort never hides the cause.
TEST(Gateway, MultipartFailuresOutsideThePartsAbortOnceAnUploadExists) {
  // aborts and parts are the exact numbers of DELETE and part PUT requests. They show how far the
  // upload got before it failed.
  struct Case {
    const char* name;
    std::vector<json> faults;
    bool cancel;
    const char* message;
    size_t aborts;
    size_t parts;
  };
  const std::vector<Case> cases = {
      {"complete refused, abort refused",
       {{{"method", "POST"}, {"path", "/v1/uploads/*"}, {"status", 500}, {"body", "boom"}},
        {{"method", "DELETE"}, {"path", "/v1/uploads/*"}, {"status", 500}, {"body", "no"}}},
       false,
       "HTTP 500 finishing upload of d/x.bin: boom",
       1,
       3},
      {"cancelled from the progress callback", {}, true, "cancelled", 1, 1},
      {"start answer without an upload id",
       {{{"method", "POST"},
         {"path", "/v1/uploads"},
         {"status", 200},
         {"body", "{\"partSize\":524288,\"partCount\":3}"}}},
       false,
       "the gateway's answer to starting the upload of d/x.bin lacks uploadId",
       0,
       0},
      {"start refused",
       {{{"method", "POST"}, {"path", "/v1/uploads"}, {"status", 403}, {"body", "{\"error\":1}"}}},
       false,
       "HTTP 403 starting upload of d/x.bin: {\"error\":1}",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    cloud::set_multipart_threshold_for_tests(1024 * 1024);
    g.gw.config({{"part_size", 512 * 1024}});
    for (const auto& f : c.faults) g.gw.fault(f);
    // Stays empty in rows without cancelling, which put_file accepts as no progress report.
    cloud::Progress progress;
    if (c.cancel)
      progress = [](int64_t n) {
        // The first count above 100000 falls inside the first part of 524288 bytes, so one part
        // request has been made and an upload is open: one PUT, one abort.
        if (n > 100000) throw std::runtime_error("cancelled");
      };
    try {
      // One byte over the threshold forces the path with parts: two of 524288 bytes and one of a
      // single byte, the 3 expected when only the completion fails.
      cloud::put_file(g.creds, "d/x.bin", g.file("x.bin", bytes_of(1024 * 1024 + 1, 6)), progress);
      ADD_FAILURE() << "no failure";
    } catch (const cloud::GatewayUnreachable& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::exception& e) {
      // The exact text shows that the first failure comes through unchanged: the callback's own
      // exception is not wrapped, and the refused abort of the first row leaves no trace.
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(g.requests("DELETE", "/v1/uploads/").size(), c.aborts);
    EXPECT_EQ(g.requests("PUT", "/v1/uploads/").size(), c.parts);
    EXPECT_TRUE(g.object("d/x.bin").is_null());
  }
}

// Single-request uploads are not retried by the client: the push decides what to do next.
TEST(Gateway, SinglePutFailuresCarryTheGatewaysAnswer) {
  // message is a prefix here: for the cut connection the rest is the transport's own wording,
  // which the test does not pin down.
  struct Case {
    const char* name;
    json fault;
    bool unreachable;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"quota refusal",
       {{"status", 413}, {"body", "{\"error\":\"quota_exceeded\",\"quota\":1024}"}},
       false,
       "HTTP 413 pushing e/f.png: {\"error\":\"quota_exceeded\",\"quota\":1024}"},
      {"429 with a retry hint",
       {{"status", 429}, {"retry_after", 5}, {"body", "slow"}},
       false,
       "HTTP 429 pushing e/f.png: slow"},
      {"server failure",
       {{"status", 502}, {"body", "bad gateway"}},
       false,
       "HTTP 502 pushing e/f.png: bad gateway"},
      {"cut mid-body", {{"cut", true}, {"cut_after", 50000}}, true, "PUT e/f.png: "},
      {"refused sign-in",
       {{"status", 401}, {"body", "{\"error\":\"unauthorized\"}"}},
       false,
       "HTTP 401 pushing e/f.png: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    json f = c.fault;
    f["method"] = "PUT";
    f["path"] = "/v1/media/*";
    g.gw.fault(f);
    // 204800 bytes, so the cut after 50000 falls well inside the body.
    auto local = g.file("f.png", bytes_of(200 * 1024, 7));
    try {
      cloud::put_file(g.creds, "e/f.png", local);
      ADD_FAILURE() << "no failure";
    } catch (const cloud::GatewayError& e) {
      // A lost connection must be recognizable by type, because the caller can treat it
      // differently from a refusal by the gateway.
      EXPECT_EQ(dynamic_cast<const cloud::GatewayUnreachable*>(&e) != nullptr, c.unreachable)
          << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
      // Error texts may end up in logs or on screen, so the bearer token must not appear in them.
      EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos);
    }
    // Even 429, 502 and a cut connection, which look worth another try, lead to one request only.
    EXPECT_EQ(g.requests("PUT", "/v1/media/").size(), 1u);
    EXPECT_TRUE(g.object("e/f.png").is_null());
  }
}

TEST(Gateway, JsonCallsAndTheirFailures) {
  Gateway g;
  g.gw.config({{"albums", json::array({{{"album", {{"id", "al1"}}},
                                        {"shares", json::array({{{"scopeType", "library"},
                                                                 {"scopeKey", "family"},
                                                                 {"id", "s1"}}})}}})},
               {"max_file_bytes", 5000000}});
  // The sizes 1000 and 3000 make the sums easy to trace: 4000 used now, and 3000 freed by the wipe
  // after the first file is deleted.
  cloud::put_file(g.creds, "k/one.jpg", g.file("one.jpg", bytes_of(1000, 8)));
  cloud::put_file(g.creds, "k/two.jpg", g.file("two.jpg", bytes_of(3000, 9)));

  auto u = cloud::usage(g.creds);
  EXPECT_EQ(u["usage"]["used_bytes"], 4000);
  EXPECT_EQ(cloud::max_file_bytes_from_usage(u), 5000000);
  // A missing, fractional or wrongly typed limit means no known limit. It must neither throw nor
  // be rounded, as 1.5 would be.
  EXPECT_EQ(cloud::max_file_bytes_from_usage(json{{"plan", "free"}}), std::nullopt);
  EXPECT_EQ(cloud::max_file_bytes_from_usage(json{{"entitlements", {{"max_file_bytes", 1.5}}}}),
            std::nullopt);
  EXPECT_EQ(cloud::max_file_bytes_from_usage(json{{"entitlements", "x"}}), std::nullopt);

  auto albums = cloud::shares_out(g.creds);
  ASSERT_TRUE(albums.is_array());
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0]["shares"][0]["scopeKey"], "family");

  EXPECT_NO_THROW(cloud::delete_file(g.creds, "k/one.jpg"));
  EXPECT_TRUE(g.object("k/one.jpg").is_null());
  // Deleting an absent object is reported as an error with its 404, so a caller that wants to
  // ignore it has to do so itself.
  try {
    cloud::delete_file(g.creds, "k/one.jpg");
    ADD_FAILURE() << "a second delete succeeded";
  } catch (const cloud::GatewayError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("HTTP 404: ")) << e.what();
  }
  // Only two.jpg is left at this point, hence one object and its 3000 bytes.
  auto wiped = cloud::wipe_account(g.creds);
  EXPECT_EQ(wiped["deleted"], 1);
  EXPECT_EQ(wiped["freed"], 3000);
  EXPECT_TRUE(g.gw.state()["objects"].empty());

  // A refused token is an answer, not a lost connection; a body that is not JSON comes as `raw`.
  Credentials wrong = g.creds;
  wrong.access_token = "not-the-token";
  // The more specific type is caught first so that a refused token reported as a lost connection
  // fails the test.
  try {
    cloud::usage(wrong);
    ADD_FAILURE() << "a wrong token passed";
  } catch (const cloud::GatewayUnreachable& e) {
    ADD_FAILURE() << e.what();
  } catch (const cloud::GatewayError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("HTTP 401: {")) << e.what();
  }
  g.gw.fault({{"path", "/v1/account/usage"}, {"status", 500}, {"body", "plain failure"}});
  try {
    cloud::usage(g.creds);
    ADD_FAILURE() << "no failure";
  } catch (const cloud::GatewayError& e) {
    EXPECT_STREQ(e.what(), "HTTP 500: {\"raw\":\"plain failure\"}");
  }
}

TEST(Gateway, NoAnswerIsUnreachable) {
  Gateway g;
  // One second of patience against an answer held back for 2.5 seconds. The override is undone by
  // the fixture's destructor.
  cloud::set_timeout_override(1.0);
  g.gw.fault({{"path", "/v1/account/usage"}, {"delay_ms", 2500}});
  try {
    cloud::usage(g.creds);
    ADD_FAILURE() << "a stalled answer passed";
  } catch (const cloud::GatewayUnreachable& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("GET /v1/account/usage: ")) << e.what();
  }
  Credentials nowhere = g.creds;
  // The second way to get no answer: nothing is expected to listen on this port, so the connection
  // itself fails rather than the wait for a reply.
  nowhere.gateway_url = "http://127.0.0.1:9";
  EXPECT_THROW(cloud::shares_out(nowhere), cloud::GatewayUnreachable);
}

TEST(Gateway, DownloadsAreVerifiedAndNeverLeftHalfWritten) {
  Gateway g;
  std::string content = bytes_of(2 * 1024 * 1024 + 333, 10);
  cloud::put_file(g.creds, "lib/Photos/2020/a b.jpg", g.file("src.jpg", content));
  // None of the folders below the work directory exist yet, so the download has to create them.
  auto dest = g.work.path() / "restore" / "Photos" / "2020" / "a b.jpg";
  auto part = fs::path(dest.string() + ".part");

  // The bytes go to the ".part" name first and take the final name only once complete and
  // verified; afterwards the temporary name must be gone.
  auto got = cloud::get_file(g.creds, "lib/Photos/2020/a b.jpg", dest, md5_hex(content));
  EXPECT_EQ(got.bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(got.md5, md5_hex(content));
  EXPECT_EQ(read_file(dest), content);
  EXPECT_FALSE(fs::exists(part));

  // Absent: no file, no ".part".
  auto missing = g.work.path() / "restore" / "missing.jpg";
  EXPECT_THROW(cloud::get_file(g.creds, "lib/missing.jpg", missing), cloud::NotInCloud);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.string() + ".part"));
  // The same call again, this time for its text. That it throws is already established by the
  // check above.
  try {
    cloud::get_file(g.creds, "lib/missing.jpg", missing);
  } catch (const cloud::NotInCloud& e) {
    EXPECT_STREQ(e.what(), "lib/missing.jpg is not in the cloud");
  }

  // Corrupted bytes never take the name; the file already there stays as it was.
  write_bytes(dest, "the old bytes");
  g.gw.config({{"corrupt_downloads", true}});
  // The digest can be compared only after the last byte, so the old file survives only because the
  // new bytes are kept under another name until then.
  EXPECT_THROW(cloud::get_file(g.creds, "lib/Photos/2020/a b.jpg", dest, md5_hex(content)),
               cloud::GatewayError);
  EXPECT_EQ(read_file(dest), "the old bytes");
  EXPECT_FALSE(fs::exists(part));
  // Without an expected digest the caller gets the digest to compare.
  auto fresh = g.work.path() / "restore" / "fresh.jpg";
  // With nothing to compare against, the corrupted download succeeds, and the returned digest is
  // the caller's only means to notice.
  auto unchecked = cloud::get_file(g.creds, "lib/Photos/2020/a b.jpg", fresh);
  EXPECT_NE(unchecked.md5, md5_hex(content));
  g.gw.config({{"corrupt_downloads", false}});

  // Cut half-way: neither the destination nor the ".part" file.
  g.gw.config({{"cut_download_after", 1024 * 1024}});
  // The connection breaks after 1048576 of 2097485 bytes, so a partial file did exist and had to
  // be removed.
  auto cut = g.work.path() / "restore" / "cut.jpg";
  EXPECT_THROW(cloud::get_file(g.creds, "lib/Photos/2020/a b.jpg", cut), cloud::GatewayError);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(cut.string() + ".part"));
  // Switches the cut off again, so that the next failure comes from the 503 alone.
  g.gw.config({{"cut_download_after", -1}});

  // An error answer other than 404.
  g.gw.fault({{"method", "GET"}, {"path", "/v1/media/*"}, {"status", 503}, {"body", "later"}});
  // A 503 says nothing about whether the object exists, so it must not be reported as NotInCloud.
  try {
    cloud::get_file(g.creds, "lib/Photos/2020/a b.jpg", cut);
    ADD_FAILURE() << "no failure";
  } catch (const cloud::NotInCloud& e) {
    ADD_FAILURE() << e.what();
  } catch (const cloud::GatewayError& e) {
    EXPECT_STREQ(e.what(), "HTTP 503 fetching lib/Photos/2020/a b.jpg: later");
  }
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(cut.string() + ".part"));
}

// A disk that refuses more bytes part-way through a large download (here a file size limit, as a
// full disk would): the failure reaches the caller and nothing is left under either name.
TEST(Gateway, ADownloadTheDiskRefusesPartWayLeavesNothing) {
  Gateway g;
  // 6 MiB against a limit of a little over 2 MiB makes the write fail midway. Source file and
  // upload are finished before the limit is lowered, so only the download meets it.
  std::string content = bytes_of(6 * 1024 * 1024, 11);
  cloud::put_file(g.creds, "lib/big.mov", g.file("big.mov", content));
  auto dest = g.work.path() / "restore" / "big.mov";

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error code that the download can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
  // again without special rights.
  small.rlim_cur = 2 * 1024 * 1024 + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  // A local disk failure comes as std::system_error and not as a GatewayError, so a caller can
  // tell it from trouble with the gateway.
  try {
    cloud::get_file(g.creds, "lib/big.mov", dest, md5_hex(content));
  } catch (const std::system_error& e) {
    threw = true;
    EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after limit and signal handler are restored, since both apply to the whole
  // process and would affect later file writes.
  EXPECT_TRUE(threw);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  // The same download with room succeeds whole.
  EXPECT_EQ(cloud::get_file(g.creds, "lib/big.mov", dest, md5_hex(content)).md5, md5_hex(content));
  EXPECT_EQ(read_file(dest), content);
}

// The pacing arithmetic on a clock the test moves itself.
TEST(Throttle, PacesToTheSharedRateOnlyWhileInUse) {
  double now = 100.0;
  bool using_app = true;
  std::vector<double> sleeps;
  // Takes a clock, a sleep and an in-use test as functions. The fake sleep moves the clock on, as
  // a real one would, so a pause counts as elapsed time in the next calculation.
  cloud::Throttle t({[&] { return now; },
                     [&](double s) {
                       sleeps.push_back(s);
                       now += s;
                     },
                     [&] { return using_app; }});
  const int64_t rate = static_cast<int64_t>(cloud::SHARED_RATE);
  t.after(rate / 2);  // half a second ahead
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(sleeps[0], 0.5);
  // 3.5 seconds' worth of bytes has been sent in 0.5 seconds, so the full pause would be 3
  // seconds. The cap keeps one single wait from stalling the upload that long.
  t.after(rate * 3);  // three seconds ahead: capped
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(sleeps[1], cloud::LONGEST_PAUSE_S);
  now += 10.0;  // far behind the rate now: no pause
  // The total is now worth 3.75 seconds, but more than 10 have passed, so the sender is behind the
  // rate and need not wait.
  t.after(rate / 4);
  EXPECT_EQ(sleeps.size(), 2u);
  using_app = false;
  // Ten seconds' worth at once brings no pause, because the rate applies only while the app is in
  // use.
  t.after(rate * 10);
  EXPECT_EQ(sleeps.size(), 2u);
  // A new period of use starts a new count instead of paying off the old one.
  using_app = true;
  t.after(rate / 4);
  ASSERT_EQ(sleeps.size(), 3u);
  // A quarter second is the pause for these bytes alone. Had the old count gone on, the earlier
  // bytes and the idle time would have changed the result.
  EXPECT_DOUBLE_EQ(sleeps[2], 0.25);
}

// A real upload through the gate's use marker: paced while in use, unpaced once it lapsed.
TEST(Throttle, UploadsSlowDownWhileTheWebAppIsInUse) {
  Gateway g;
  // At 8 MiB per second the 512 KiB file takes about 62 ms: long enough to force pauses, short
  // enough for a test.
  cloud::set_shared_rate_for_tests(8.0 * 1024 * 1024);
  std::string content = bytes_of(512 * 1024, 11);
  auto local = g.file("paced.jpg", content);

  cloud::note_use();
  // The counters run for the life of the process, so only differences between two readings mean
  // anything.
  auto before = cloud::throttle_counts();
  cloud::put_file(g.creds, "t/paced.jpg", local);
  auto during = cloud::throttle_counts();
  EXPECT_EQ(during.paced_bytes - before.paced_bytes, static_cast<int64_t>(content.size()));
  EXPECT_GT(during.pauses - before.pauses, 0);

  // Sets the last use one second further back than the in-use period lasts, so the test need not
  // wait for it to lapse.
  cloud::note_use_at(monotonic_seconds() - cloud::IN_USE_S - 1);
  EXPECT_FALSE(cloud::in_use());
  cloud::put_file(g.creds, "t/free.jpg", local);
  auto after = cloud::throttle_counts();
  EXPECT_EQ(after.paced_bytes, during.paced_bytes);
  EXPECT_EQ(after.pauses, during.pauses);
  EXPECT_EQ(g.object("t/paced.jpg")["md5"], md5_hex(content));
  // The shared rate and the use marker are process-wide and the Gateway destructor does not reset
  // them, so the test has to do it itself.
  cloud::set_shared_rate_for_tests(std::nullopt);
  cloud::note_use_at(std::nan(""));
}

// The account status shows what the gateway answers, and no token reaches the log.
TEST(Gateway, AccountStatusShowsTheGatewaysUsage) {
  // Comes before the credentials are saved, so that they are written to a temporary home and not
  // the user's own.
  TempHome home;
  Gateway g;
  cloud::put_file(g.creds, "s/one.jpg", g.file("one.jpg", bytes_of(12345, 12)));
  g.gw.config({{"max_file_bytes", 777777}, {"quota_bytes", 1000000}});
  cloud::save_credentials(g.creds);
  ::testing::internal::CaptureStdout();
  std::string out;
  {
    // The app lives in an inner block so that it is shut down before the captured output is read,
    // which brings its last messages into the token search.
    AppFixture app;
    auto status = app.get("/api/account/status");
    ASSERT_EQ(status.status, 200) << status.raw;
    EXPECT_EQ(status.body["connected"], true);
    EXPECT_EQ(status.body["plan"], "family");
    EXPECT_EQ(status.body["used_bytes"], 12345);
    EXPECT_EQ(status.body["quota_bytes"], 1000000);
    EXPECT_EQ(status.body["max_file_bytes"], 777777);
    EXPECT_TRUE(status.body["usage_error"].is_null()) << status.raw;
    EXPECT_EQ(status.raw.find(TOKEN), std::string::npos);

    // A refusal by the gateway must not break the status page: the route still answers 200 and
    // passes the reason on in usage_error.
    g.gw.fault({{"path", "/v1/account/usage"}, {"status", 401}, {"body", "{\"error\":\"no\"}"}});
    auto refused = app.get("/api/account/status");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body["usage_error"], "HTTP 401: {\"error\":\"no\"}");
  }
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(TOKEN), std::string::npos);
  EXPECT_EQ(g.gw.output().find(TOKEN), std::string::npos);
}

// With the identity stand-in behind it, the gateway takes only the tokens that service issued and
// keeps each account's objects under its own prefix.
TEST(Gateway, TakesTheIdentityServicesTokensAndPrefixesByAccount) {
  // The world is needed for its identity service: signing in makes that service issue the token
  // which the gateway later has to recognize.
  CloudWorld world;
  world.sign_in();
  auto creds = cloud::load_credentials();
  ASSERT_TRUE(creds);
  TempDir root{"orvane-gw-root"};
  // Started with an identity address in place of a fixed token, so whether a token is accepted
  // depends on that service.
  Standin gw{"gateway", {"--root", root.path().string(), "--identity-url", world.identity.url()}};
  creds->gateway_url = gw.url();
  TempDir work;
  auto local = work.path() / "x.jpg";
  write_bytes(local, bytes_of(5000, 13));
  cloud::put_file(*creds, "family/x.jpg", local);
  auto objects = gw.state()["objects"];
  // The prefix is the account's sub, which comes from the sign-in and not from the key the client
  // sent, so the client cannot choose another account's prefix through the key.
  ASSERT_TRUE(objects.contains(creds->sub + "/family/x.jpg")) << objects.dump();

  Credentials forged = *creds;
  forged.access_token = "made-up";
  // Well-formed credentials with an unknown token: the account's sub is right, yet the upload is
  // refused, and the object count below stays at one.
  EXPECT_THROW(cloud::put_file(forged, "family/y.jpg", local), cloud::GatewayError);
  EXPECT_EQ(gw.state()["objects"].size(), 1u);
}

}  // namespace
}  // namespace orvane::testing
