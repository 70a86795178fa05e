#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"

namespace orvane {
namespace {

// The Microsoft C runtime's reading of a command line after the program name, as documented
// for main's argv: 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a
// literal quote, other backslashes are literal, and blanks outside quotes separate arguments.
std::vector<std::string> parse_like_msvcrt(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

// The reader above must itself read Microsoft's published examples as they say.
TEST(QuoteWindowsArgument, ReaderAgreesWithThePublishedExamples) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"("a b c" d e)", {"a b c", "d", "e"}},
      {R"("ab\"c" "\\" d)", {"ab\"c", "\\", "d"}},
      {R"(a\\\b d"e f"g h)", {"a\\\\\\b", "de fg", "h"}},
      {R"(a\\\"b c d)", {"a\\\"b", "c", "d"}},
      {R"(a\\\\"b c" d e)", {"a\\\\b c", "d", "e"}},
      {R"(a"b"" c d)", {"ab\" c d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_like_msvcrt(c.line), c.args) << c.line;
}

TEST(QuoteWindowsArgument, EveryArgumentReadsBackUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "new\nline",
      "ab\"c",
      "\\",
      "a\\\\\\b",
      "a\\\"b",
      "ends in backslash\\",
      "C:\\dir\\",
      "\\\\srv\\share\\f",
      "\"",
      "\\\"\\\\\"",
      "x\\\\\"y z",
      "-ss",
      "00:00:01.5",
      "C:\\Photos\\Été 2024\\clip.mov",
      "100%&calc|^<>",
  };
  std::string line;
  for (const auto& a : args) line += quote_windows_argument(a) + " ";
  EXPECT_EQ(parse_like_msvcrt(line), args) << line;
}

TEST(QuoteWindowsArgument, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"ffmpeg", "ffmpeg"},                            // nothing to quote: as it is
      {"C:\\a\\b", "C:\\a\\b"},                        // backslashes alone are literal
      {"", "\"\""},                                    // an empty argument must still be one
      {"a b", "\"a b\""},                              // a blank would split it
      {"a\"b", "\"a\\\"b\""},                          // a quote is escaped
      {"a\\\"b", "\"a\\\\\\\"b\""},                    // and so is each backslash before it
      {"dir with space\\", "\"dir with space\\\\\""},  // a final run would escape the close
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

#ifndef _WIN32
// The limit holds for a child's whole life, not only while its outputs are open.
TEST(RunProcess, TheLimitHoldsAfterTheChildClosesItsOutputs) {
  struct Case {
    const char* what;
    std::string script;
    bool times_out;
    int exit_code;
  };
  const Case cases[] = {
      {"ends in time", "echo hi; exit 3", false, 3},
      {"keeps its outputs open", "echo hi; sleep 30", true, -1},
      {"closes its outputs, then hangs", "echo hi; exec >/dev/null 2>&1; sleep 30", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double start = monotonic_seconds();
    ProcessResult r = run_process({"sh", "-c", c.script}, std::chrono::milliseconds(500));
    EXPECT_LT(monotonic_seconds() - start, 10.0);
    EXPECT_EQ(r.timed_out, c.times_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "hi\n");
  }
}
#endif

}  // namespace
}  // namespace orvane
