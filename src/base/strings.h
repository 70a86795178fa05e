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
// Fixed-point text with `digits` decimals, as Python's round()/format would print it.
std::string format_fixed(double v, int digits);
}  // namespace orvane
