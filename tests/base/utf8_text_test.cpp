// Text for names that are not UTF-8: UTF-8 characters stay, every other byte becomes "%XX".
#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "support/import_fixtures.h"

using namespace orvane;

TEST(Utf8Text, KeepsCharactersAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"IMG_0001.jpg", "IMG_0001.jpg"},
      {"100% Caf\xC3\xA9 \xF0\x9F\x93\xB7", "100% Caf\xC3\xA9 \xF0\x9F\x93\xB7"},  // é, a camera
      {"caf\xE9.jpg", "caf%E9.jpg"},                                               // Latin-1 é
      {"\xC3\x28", "%C3("},                            // a lead byte without its follower
      {"\xA9", "%A9"},                                 // a follower without its lead
      {"\xC0\xAF", "%C0%AF"},                          // overlong "/"
      {"\xE0\x80\xAF", "%E0%80%AF"},                   // overlong, three bytes
      {"\xED\xA0\x80", "%ED%A0%80"},                   // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", "%F4%90%80%80"},            // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", "%F8%88%80%80%80"},     // five-byte form
      {"end \xE2\x82", "end %E2%82"},                  // cut off at the end
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC%E2%82"},  // a whole € and a cut-off one
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(utf8_text(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    // The validator of the system agrees on what is UTF-8, and every result is.
    EXPECT_EQ(is_valid_utf8(c.in), orvane::testing::iconv_accepts_utf8(c.in));
    EXPECT_TRUE(orvane::testing::iconv_accepts_utf8(c.out));
    EXPECT_EQ(utf8_text(c.out), c.out) << "stable: text of text is the same text";
  }
}

TEST(Utf8Text, PathTextOfANameThatIsNotUtf8) {
  fs::path p = fs::path("/home/x") / "Ferien \xE9t\xE9" / "caf\xE9.jpg";
  EXPECT_EQ(path_text(p), "/home/x/Ferien %E9t%E9/caf%E9.jpg");
  // The path itself keeps its bytes: it is what opens the file.
  EXPECT_EQ(p.filename().native(), "caf\xE9.jpg");
}
