#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {
// "YYYY-MM-DD HH:MM:SS" in UTC, the form the database writes with datetime('now').
std::string utc_sql_now();
std::string utc_sql(std::time_t t);
// ISO 8601 with seconds and the local offset ("2026-12-20T19:57:00+01:00").
std::string local_iso_now();
std::string local_iso(std::time_t t);
// ISO 8601 UTC with "+00:00".
std::string utc_iso_now();
std::string utc_iso(std::time_t t);
// Naive local "YYYY-MM-DDTHH:MM:SS" of Unix seconds; absent for values the C library cannot
// convert.
std::optional<std::string> naive_local_iso(double unix_seconds);
// Broken-down local or UTC time of `t`, thread-safe; false when the C library cannot convert it.
bool local_tm(std::time_t t, std::tm& out);
bool utc_tm(std::time_t t, std::tm& out);
// A file time as system time and back. The standard lets file_clock offer either to_sys/from_sys
// (libstdc++) or only clock_cast through UTC (the Microsoft library), so both are covered here.
template <class Duration>
auto file_time_to_sys(const std::chrono::time_point<std::chrono::file_clock, Duration>& t) {
#if defined(__cpp_lib_chrono) && __cpp_lib_chrono >= 201907L && !defined(__GLIBCXX__)
  return std::chrono::clock_cast<std::chrono::system_clock>(t);
#else
  return std::chrono::file_clock::to_sys(t);
#endif
}
template <class Duration>
auto sys_to_file_time(const std::chrono::sys_time<Duration>& t) {
#if defined(__cpp_lib_chrono) && __cpp_lib_chrono >= 201907L && !defined(__GLIBCXX__)
  return std::chrono::clock_cast<std::chrono::file_clock>(t);
#else
  return std::chrono::file_clock::from_sys(t);
#endif
}
// Seconds since the epoch on a monotonic clock, for intervals only.
double monotonic_seconds();
double unix_now();
// Parses "YYYY-MM-DD HH:MM:SS" (or with "T") as UTC.
std::optional<std::time_t> parse_utc_sql(const std::string& text);
}  // namespace orvane
