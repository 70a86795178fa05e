#include "indexer/exif.h"

#include <libheif/heif.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vips/vips8>

#include "base/log.h"
#include "indexer/capabilities.h"
#include "indexer/tiff_guard.h"

// Exiv2 0.27 still hands out std::auto_ptr; the deprecation is theirs, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace orvane::indexer {

namespace {

using namespace std::chrono;

void ensure_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The XMP toolkit must be set up once before threads use it, with a lock for the namespaces
    // that reading a packet registers (the import reads on several threads); without BMFF
    // support HEIC files read back no tags at all.
    static std::recursive_mutex xmp_lock;
    Exiv2::XmpParser::initialize(
        [](void* data, bool lock) {
          auto* m = static_cast<std::recursive_mutex*>(data);
          if (lock)
            m->lock();
          else
            m->unlock();
        },
        &xmp_lock);
    Exiv2::enableBMFF(true);
    // libheif builds its global tables on first use; that first use must not be several import
    // workers at once.
    heif_context_free(heif_context_alloc());
    // Damaged files are common in real collections; Exiv2's running commentary on each bad
    // entry would only flood the log. Failures that matter still surface as exceptions.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

// ---- Image size ----------------------------------------------------------------------------

std::optional<std::pair<int, int>> stored_size(std::string_view data) {
  if (data.empty() || !tiff_tags_outweigh_file(data).empty()) return std::nullopt;
  ensure_vips();
  try {
    // Opening is lazy: only the header is parsed until pixels are asked for.
    vips::VImage image = vips::VImage::new_from_buffer(
        data.data(), data.size(), "",
        vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    return std::make_pair(image.width(), image.height());
  } catch (const vips::VError&) {
    vips_error_clear();
    return std::nullopt;
  }
}

std::optional<FlatExif> flatten_exif_data(const Exiv2::ExifData& exif);

// ---- HEIF ----------------------------------------------------------------------------------

struct HeifContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleRelease>;

bool is_tiff_header(std::string_view b) {
  return b.size() >= 8 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                           b.substr(0, 4) == std::string_view("MM\0*", 4));
}

// The TIFF structure inside a HEIF Exif item: after the 4-byte big-endian offset of the TIFF
// header, counted from the end of those 4 bytes. Writers that got the offset wrong, or that
// left a JPEG-style "Exif\0\0" in front, are met by looking for the header close by.
std::optional<std::string> tiff_of_exif_item(std::string_view item) {
  if (item.size() < 4) return std::nullopt;
  std::uint32_t offset = (std::uint32_t(static_cast<unsigned char>(item[0])) << 24) |
                         (std::uint32_t(static_cast<unsigned char>(item[1])) << 16) |
                         (std::uint32_t(static_cast<unsigned char>(item[2])) << 8) |
                         std::uint32_t(static_cast<unsigned char>(item[3]));
  std::string_view rest = item.substr(4);
  if (offset < rest.size() && is_tiff_header(rest.substr(offset)))
    return std::string(rest.substr(offset));
  for (size_t at = 0; at + 8 <= item.size() && at < 64; ++at)
    if (is_tiff_header(item.substr(at))) return std::string(item.substr(at));
  return std::nullopt;
}

std::optional<std::string> exif_of_handle(heif_image_handle* h) {
  int n = heif_image_handle_get_number_of_metadata_blocks(h, "Exif");
  if (n <= 0) return std::nullopt;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  n = heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", ids.data(), n);
  for (int i = 0; i < n; ++i) {
    size_t size = heif_image_handle_get_metadata_size(h, ids[static_cast<size_t>(i)]);
    if (size == 0 || size > (64u << 20)) continue;
    std::string item(size, '\0');
    if (heif_image_handle_get_metadata(h, ids[static_cast<size_t>(i)], item.data()).code !=
        heif_error_Ok)
      continue;
    if (auto tiff = tiff_of_exif_item(item)) return tiff;
  }
  return std::nullopt;
}

// The EXIF of a HEIF file's primary image (else of the first other image that has one), as TIFF
// bytes; absent for other files and for HEIF files without EXIF.
std::optional<std::string> heif_exif_block(std::string_view data) {
  if (data.size() < 12 || heif_check_filetype(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              12) == heif_filetype_no)
    return std::nullopt;
  std::unique_ptr<heif_context, HeifContextFree> ctx(heif_context_alloc());
  if (!ctx) return std::nullopt;
  if (heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr)
          .code != heif_error_Ok)
    return std::nullopt;
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code == heif_error_Ok) {
    HeifHandle primary(raw);
    if (auto tiff = exif_of_handle(primary.get())) return tiff;
  }
  int count = heif_context_get_number_of_top_level_images(ctx.get());
  if (count <= 0) return std::nullopt;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  count = heif_context_get_list_of_top_level_image_IDs(ctx.get(), ids.data(), count);
  for (int i = 0; i < count; ++i) {
    raw = nullptr;
    if (heif_context_get_image_handle(ctx.get(), ids[static_cast<size_t>(i)], &raw).code !=
        heif_error_Ok)
      continue;
    HeifHandle h(raw);
    if (auto tiff = exif_of_handle(h.get())) return tiff;
  }
  return std::nullopt;
}

// ---- Flattening ----------------------------------------------------------------------------

template <typename T>
const std::vector<T>* list_of(const Exiv2::Value& v) {
  auto* typed = dynamic_cast<const Exiv2::ValueType<T>*>(&v);
  return typed ? &typed->value_ : nullptr;
}

template <typename T>
std::vector<std::int64_t> ints_of(const std::vector<T>& list) {
  return std::vector<std::int64_t>(list.begin(), list.end());
}

template <typename T>
std::vector<ExifRational> rationals_of(const std::vector<std::pair<T, T>>& list) {
  std::vector<ExifRational> out;
  out.reserve(list.size());
  for (const auto& [num, den] : list) out.push_back({num, den});
  return out;
}

std::string raw_bytes(const Exiv2::Value& v) {
  std::string bytes(static_cast<size_t>(std::max<long>(v.size(), 0)), '\0');
  if (!bytes.empty()) v.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
  return bytes;
}

ExifValue convert(const Exiv2::Value& v) {
  switch (v.typeId()) {
    case Exiv2::asciiString:
      if (auto* s = dynamic_cast<const Exiv2::StringValueBase*>(&v)) {
        // Only the terminator goes: a second NUL or padding is part of what was written.
        std::string text = s->value_;
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return text;
      }
      return v.toString();
    case Exiv2::unsignedByte:
    case Exiv2::undefined:
      return ExifBytes{raw_bytes(v)};
    case Exiv2::signedByte: {
      std::vector<std::int64_t> out;
      for (char c : raw_bytes(v)) out.push_back(static_cast<signed char>(c));
      return out;
    }
    case Exiv2::unsignedShort:
      if (auto* l = list_of<std::uint16_t>(v)) return ints_of(*l);
      break;
    case Exiv2::signedShort:
      if (auto* l = list_of<std::int16_t>(v)) return ints_of(*l);
      break;
    case Exiv2::unsignedLong:
    case Exiv2::tiffIfd:
      if (auto* l = list_of<std::uint32_t>(v)) return ints_of(*l);
      break;
    case Exiv2::signedLong:
      if (auto* l = list_of<std::int32_t>(v)) return ints_of(*l);
      break;
    case Exiv2::unsignedRational:
      if (auto* l = list_of<Exiv2::URational>(v)) return rationals_of(*l);
      break;
    case Exiv2::signedRational:
      if (auto* l = list_of<Exiv2::Rational>(v)) return rationals_of(*l);
      break;
    case Exiv2::tiffFloat:
      if (auto* l = list_of<float>(v)) return std::vector<double>(l->begin(), l->end());
      break;
    case Exiv2::tiffDouble:
      if (auto* l = list_of<double>(v)) return std::vector<double>(l->begin(), l->end());
      break;
    default:
      break;
  }
  // Types EXIF does not use for the tags read here: their text is all that is kept.
  return v.toString();
}

constexpr std::uint16_t EXIF_POINTER = 0x8769;
constexpr std::uint16_t GPS_POINTER = 0x8825;

std::string tag_name(const Exiv2::Exifdatum& d) {
  if (d.tag() == GPS_POINTER) return "GPSInfo";
  if (d.tag() == EXIF_POINTER) return "ExifOffset";
  std::string name = d.tagName();
  // Exiv2 names tags it does not know "0x9999"; the flattened view keys them by number.
  if (name.empty() || name.rfind("0x", 0) == 0) return std::to_string(d.tag());
  return name;
}

// ---- Field conversions ---------------------------------------------------------------------

const ExifValue* find(const ExifTable& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

size_t numeric_count(const ExifValue& v) {
  if (auto* i = std::get_if<std::vector<std::int64_t>>(&v)) return i->size();
  if (auto* r = std::get_if<std::vector<ExifRational>>(&v)) return r->size();
  if (auto* d = std::get_if<std::vector<double>>(&v)) return d->size();
  return 0;
}

// Element `i` as a real; absent for a zero denominator, a not-a-number or a non-number.
std::optional<double> real_at(const ExifValue& v, size_t i) {
  if (auto* ints = std::get_if<std::vector<std::int64_t>>(&v)) {
    if (i < ints->size()) return static_cast<double>((*ints)[i]);
  } else if (auto* rs = std::get_if<std::vector<ExifRational>>(&v)) {
    if (i < rs->size() && (*rs)[i].den != 0)
      return static_cast<double>((*rs)[i].num) / static_cast<double>((*rs)[i].den);
  } else if (auto* ds = std::get_if<std::vector<double>>(&v)) {
    if (i < ds->size() && !std::isnan((*ds)[i])) return (*ds)[i];
  }
  return std::nullopt;
}

std::optional<double> single_real(const ExifValue* v) {
  if (!v || numeric_count(*v) != 1) return std::nullopt;
  return real_at(*v, 0);
}

// The integer part of a real, when it fits.
std::optional<std::int64_t> truncated(std::optional<double> r) {
  if (!r || !std::isfinite(*r)) return std::nullopt;
  double t = std::trunc(*r);
  if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    if (at(i + 1) < lo || at(i + 1) > hi) return false;
    for (size_t k = 2; k <= n; ++k)
      if ((at(i + k) & 0xc0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Valid UTF-8 stays as it is; anything else is read as Latin-1, the classic EXIF reading.
std::string to_utf8(std::string_view raw) {
  if (valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Make and Model: white space (and NUL padding, which some cameras use to fill a fixed-width
// field) removed from both ends; absent when missing, empty or not text.
std::optional<std::string> camera_text(const ExifValue* v) {
  if (!v) return std::nullopt;
  auto* text = std::get_if<std::string>(v);
  if (!text || text->empty()) return std::nullopt;
  std::string_view s(*text);
  auto pad = [](char c) { return c == '\0' || is_ascii_space(static_cast<unsigned char>(c)); };
  while (!s.empty() && pad(s.front())) s.remove_prefix(1);
  while (!s.empty() && pad(s.back())) s.remove_suffix(1);
  return to_utf8(s);
}

std::optional<std::string> shutter_text(const ExifValue* v) {
  if (!v) return std::nullopt;
  // Two plain integers are a numerator/denominator pair as written, not a value.
  if (auto* ints = std::get_if<std::vector<std::int64_t>>(v); ints && ints->size() == 2)
    return std::to_string((*ints)[0]) + "/" + std::to_string((*ints)[1]);
  auto r = single_real(v);
  if (!r || !std::isfinite(*r)) return std::nullopt;
  return shortest_real_text(*r);
}

std::optional<double> gps_coordinate(const ExifTable& gps, const std::string& value_tag,
                                     const std::string& ref_tag, const std::string& negative) {
  const ExifValue* value = find(gps, value_tag);
  const ExifValue* ref = find(gps, ref_tag);
  if (!value || !ref || numeric_count(*value) != 3) return std::nullopt;
  auto deg = real_at(*value, 0), min = real_at(*value, 1), sec = real_at(*value, 2);
  if (!deg || !min || !sec) return std::nullopt;
  double decimal = *deg + *min / 60.0 + *sec / 3600.0;
  if (!std::isfinite(decimal)) return std::nullopt;
  auto* ref_text = std::get_if<std::string>(ref);
  if (ref_text && *ref_text == negative) decimal = -decimal;
  return decimal;
}

// An integer as a date part is written: optional white space and sign around plain digits.
std::optional<long> plain_int(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 12) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<local_seconds> gps_time(const ExifTable& gps) {
  const ExifValue* date = find(gps, "GPSDateStamp");
  const ExifValue* time = find(gps, "GPSTimeStamp");
  if (!date || !time) return std::nullopt;
  std::string text;
  if (auto* t = std::get_if<std::string>(date)) {
    text = *t;
  } else if (auto* b = std::get_if<ExifBytes>(date)) {
    for (char c : b->bytes)
      if (static_cast<unsigned char>(c) < 0x80) text += c;
  } else {
    return std::nullopt;
  }
  if (text.empty() || numeric_count(*time) == 0) return std::nullopt;

  std::vector<long> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    auto part = plain_int(std::string_view(text).substr(start, colon - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  if (parts[0] < 1990 || parts[0] > 2100 || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 ||
      parts[2] > 31)
    return std::nullopt;
  year_month_day ymd{year{static_cast<int>(parts[0])}, month{static_cast<unsigned>(parts[1])},
                     day{static_cast<unsigned>(parts[2])}};
  if (!ymd.ok()) return std::nullopt;

  if (numeric_count(*time) < 3) return std::nullopt;
  auto h = truncated(real_at(*time, 0)), m = truncated(real_at(*time, 1)),
       s = truncated(real_at(*time, 2));
  if (!h || !m || !s) return std::nullopt;
  if (*h < 0 || *h > 23 || *m < 0 || *m > 59 || *s < 0 || *s > 59) return std::nullopt;
  return local_days{ymd} + hours{*h} + minutes{*m} + seconds{*s};
}

// ---- Date text -----------------------------------------------------------------------------

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool digits(size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    while (n < max && i < s.size() && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  }
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool spaces() {
    size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!is_ascii_space(c) && c != 0x85 && c != 0xa0) break;
      ++i;
    }
    return i > start;
  }
};

std::optional<local_seconds> parse_form(std::string_view text, bool iso) {
  Cursor c{text};
  int y, mo, d, h, mi, se;
  const char sep = iso ? '-' : ':';
  if (!c.digits(4, 4, y) || !c.literal(sep) || !c.digits(1, 2, mo) || !c.literal(sep) ||
      !c.digits(1, 2, d))
    return std::nullopt;
  if (iso ? !(c.literal('T') || c.literal('t')) : !c.spaces()) return std::nullopt;
  if (!c.digits(1, 2, h) || !c.literal(':') || !c.digits(1, 2, mi) || !c.literal(':') ||
      !c.digits(1, 2, se) || c.i != text.size())
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

}  // namespace

// ---- Public --------------------------------------------------------------------------------

std::optional<local_seconds> parse_exif_datetime(std::string_view text) {
  if (auto t = parse_form(text, false)) return t;
  return parse_form(text, true);
}

std::string shortest_real_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde-05"
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                  exponent);
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= -4 || point > 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string exp_digits = std::to_string(std::abs(exponent));
    if (exp_digits.size() < 2) exp_digits.insert(0, "0");
    return out + (exponent < 0 ? "e-" : "e+") + exp_digits;
  }
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (static_cast<size_t>(point) >= digits.size())
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

std::optional<FlatExif> flatten_exif(std::string_view file_data) {
  if (file_data.empty() || file_data.size() > static_cast<size_t>(LONG_MAX)) return std::nullopt;
  ensure_exiv2();
  // HEIF keeps EXIF as an item of its own, which the EXIF reader's container support often
  // misses (files re-tagged by common tools in particular); libheif finds it in every file it
  // can open.
  if (auto why = tiff_tags_outweigh_file(file_data); !why.empty()) {
    log("exif", "EXIF not read: " + why);
    return std::nullopt;
  }
  if (auto tiff = heif_exif_block(file_data)) {
    if (auto why = tiff_tags_outweigh_file(*tiff); !why.empty()) {
      log("exif", "EXIF not read: " + why);
      return std::nullopt;
    }
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(tiff->data()),
                              static_cast<std::uint32_t>(tiff->size()));
    return flatten_exif_data(exif);
  }
  auto bytes = reinterpret_cast<const Exiv2::byte*>(file_data.data());
  auto size = static_cast<long>(file_data.size());
  if (Exiv2::ImageFactory::getType(bytes, size) == Exiv2::ImageType::none) return std::nullopt;
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(bytes, size);
  if (!image.get()) return std::nullopt;
  image->readMetadata();
  return flatten_exif_data(image->exifData());
}

namespace {
// The flattened view of EXIF already decoded, however it was found.
std::optional<FlatExif> flatten_exif_data(const Exiv2::ExifData& exif) {
  std::map<std::uint16_t, const Exiv2::Exifdatum*> main, sub;
  std::map<std::uint16_t, const Exiv2::Exifdatum*> gps;
  for (const Exiv2::Exifdatum& d : exif) {
    const std::string group = d.groupName();
    if (group == "Image")
      main[d.tag()] = &d;
    else if (group == "Photo")
      sub[d.tag()] = &d;
    else if (group == "GPSInfo")
      gps[d.tag()] = &d;
  }
  for (const auto& [tag, d] : sub) main[tag] = d;

  auto put = [](ExifTable& table, const Exiv2::Exifdatum& d) {
    try {
      table[tag_name(d)] = convert(d.value());
    } catch (const Exiv2::AnyError&) {
      // An entry without a value has nothing to contribute.
    }
  };
  ExifTable gps_table;
  for (const auto& [tag, d] : gps) put(gps_table, *d);
  // A readable GPS directory replaces its pointer entry; an unreadable one leaves the pointer.
  if (!gps.empty()) main.erase(GPS_POINTER);
  ExifTable tags;
  for (const auto& [tag, d] : main) put(tags, *d);
  if (tags.empty() && gps.empty()) return std::nullopt;
  FlatExif flat{std::move(tags), std::nullopt};
  if (!gps.empty()) flat.gps = std::move(gps_table);
  return flat;
}
}  // namespace

void read_exif_fields(const FlatExif& flat, ExifData& out) {
  const ExifTable& tags = flat.tags;

  for (const char* name : {"DateTimeOriginal", "DateTimeDigitized", "DateTime"}) {
    const ExifValue* v = find(tags, name);
    auto* text = v ? std::get_if<std::string>(v) : nullptr;
    if (!text || text->empty()) continue;
    if (auto t = parse_exif_datetime(*text)) {
      out.taken_at = t;
      out.taken_at_source = name;
      break;
    }
  }

  out.camera_make = camera_text(find(tags, "Make"));
  out.camera_model = camera_text(find(tags, "Model"));

  if (const ExifValue* v = find(tags, "Orientation")) {
    if (auto* ints = std::get_if<std::vector<std::int64_t>>(v); ints && !ints->empty())
      out.orientation = ints->front();
  }

  if (auto f = single_real(find(tags, "FocalLength")); f && *f != 0) out.focal_length = f;
  if (auto a = single_real(find(tags, "FNumber")); a && *a != 0) out.aperture = a;

  if (const ExifValue* v = find(tags, "ISOSpeedRatings"); v && numeric_count(*v) > 0)
    out.iso = truncated(real_at(*v, 0));

  out.shutter_speed = shutter_text(find(tags, "ExposureTime"));

  // No GPS directory, or only a pointer to one that could not be read: nothing more to learn.
  if (!flat.gps) return;
  const ExifTable& gps = *flat.gps;
  if (gps.empty()) return;
  out.latitude = gps_coordinate(gps, "GPSLatitude", "GPSLatitudeRef", "S");
  out.longitude = gps_coordinate(gps, "GPSLongitude", "GPSLongitudeRef", "W");
  if (auto alt = single_real(find(gps, "GPSAltitude")); alt && std::isfinite(*alt))
    out.altitude = alt;
  out.gps_taken_at = gps_time(gps);
}

ExifData extract_exif(std::string_view file_data) {
  ExifData out;
  try {
    auto size = stored_size(file_data);
    if (!size) return out;
    out.width = size->first;
    out.height = size->second;
    auto flat = flatten_exif(file_data);
    if (!flat) return out;
    read_exif_fields(*flat, out);
  } catch (const std::exception& e) {
    log("exif", std::string("metadata partly unreadable: ") + e.what());
  } catch (...) {
    log("exif", "metadata partly unreadable");
  }
  return out;
}

}  // namespace orvane::indexer

#pragma GCC diagnostic pop
