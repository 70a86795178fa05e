#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orvane {
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool starts_with_icase(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);
bool contains_icase(std::string_view haystack, std::string_view needle);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// True when `s` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or
// code points past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// `s` as well-formed UTF-8: its UTF-8 characters stay as they are and every other byte becomes
// "%XX" (the byte in upper-case hex), so that the original bytes can still be read off the text
// and the same bytes always give the same text.
std::string utf8_text(std::string_view s);
// Fixed-point text with `digits` decimals, as Python's round()/format would print it.
std::string format_fixed(double v, int digits);
// The usual reason phrase of an HTTP status ("Not Found"); empty text for one it does not know.
const char* http_reason_phrase(int status);

}  // namespace orvane
