#include "organizer/row_json.h"

#include <array>
#include <charconv>
#include <cmath>

namespace orvane::organizer {

std::string_view column_text(sqlite3_stmt* st, int i) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st, i))};
}

std::vector<std::string> json_keys(sqlite3_stmt* st) {
  std::vector<std::string> keys;
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    std::string k;
    append_json_string(k, sqlite3_column_name(st, i));
    k += ':';
    keys.push_back(std::move(k));
  }
  return keys;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
static size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4)
    len = 4, cp = c & 0x07;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

namespace {
// Bytes that go into a JSON string as they are: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* const HEX = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && PLAIN[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      size_t len = utf8_sequence(s, static_cast<size_t>(p - s.data()));
      if (len) {
        out.append(p, len);
        p += len;
      } else {
        out += "\xEF\xBF\xBD";
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++p;
  }
  out += '"';
}

void append_json_int(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

static void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out.append(text);
  // A whole number still reads back as a floating-point value.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_json_column(std::string& out, sqlite3_stmt* st, int i) {
  // One call on the statement per column; the value's own accessors need no lock.
  sqlite3_value* v = sqlite3_column_value(st, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      append_json_int(out, sqlite3_value_int64(v));
      break;
    case SQLITE_FLOAT:
      append_json_double(out, sqlite3_value_double(v));
      break;
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      append_json_string(out, std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))));
      break;
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      append_json_string(out,
                         std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
      break;
    }
    default:
      out += "null";
  }
}

void append_json_row(std::string& out, sqlite3_stmt* st, const std::vector<std::string>& keys,
                     size_t count) {
  out += '{';
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += keys[i];
    append_json_column(out, st, static_cast<int>(i));
  }
  out += '}';
}

}  // namespace orvane::organizer
