#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::indexer {

// What a photo's header and metadata tell about it. Every field is absent unless it was read
// and made sense. Date-times are naive: `taken_at` is the camera's local wall clock,
// `gps_taken_at` is UTC wall clock; neither carries a zone.
struct ExifData {
  std::optional<std::chrono::local_seconds> taken_at;
  std::optional<std::string>
      taken_at_source;  // "DateTimeOriginal", "DateTimeDigitized", "DateTime"
  std::optional<std::chrono::local_seconds> gps_taken_at;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<double> focal_length;  // millimetres
  std::optional<double> aperture;      // f-number
  std::optional<std::int64_t> iso;
  std::optional<std::string> shutter_speed;  // seconds as text, "0.004"
  std::optional<std::int64_t> orientation;   // as stored, normally 1 to 8, not checked
  std::optional<int> width;                  // pixels as stored, no orientation applied
  std::optional<int> height;
  std::optional<double> latitude;   // decimal degrees, south negative
  std::optional<double> longitude;  // decimal degrees, west negative
  std::optional<double> altitude;   // metres, reference not read
};

// Reads size and metadata of a whole image file held in memory. Only the header and the
// metadata are parsed, never the pixels. Never throws: input that is not an image gives an
// empty record, damaged metadata gives the fields that could be read.
ExifData extract_exif(std::string_view file_data);

// ---- The flattened tag view the fields are read from ----------------------------------------

struct ExifRational {
  std::int64_t num = 0;
  std::int64_t den = 0;
};
// Raw bytes of a BYTE or UNDEFINED entry, kept apart from text.
struct ExifBytes {
  std::string bytes;
};
// One entry as read: ASCII text (its terminating NUL removed, anything else kept), raw bytes,
// integers, rationals or reals.
using ExifValue = std::variant<std::string, ExifBytes, std::vector<std::int64_t>,
                               std::vector<ExifRational>, std::vector<double>>;
// Entries by their standard EXIF name; a tag without a known name is keyed by its decimal id.
using ExifTable = std::map<std::string, ExifValue>;

struct FlatExif {
  // The main image directory merged with the Exif sub-directory (the latter wins on equal ids).
  // "GPSInfo" appears here only as a bare pointer value when its directory could not be read.
  ExifTable tags;
  // The GPS directory, when present.
  std::optional<ExifTable> gps;
};

// The flattened view of the file's EXIF; absent when the file carries none (or is no image
// the EXIF reader knows). Throws on damaged containers.
std::optional<FlatExif> flatten_exif(std::string_view file_data);

// Fills the metadata fields of `out` from the flattened view, in a fixed order; on an
// unexpected failure it throws and the fields filled before stay filled.
void read_exif_fields(const FlatExif& flat, ExifData& out);

// ---- Conversions shared with other readers ---------------------------------------------------

// "%Y:%m:%d %H:%M:%S" or "%Y-%m-%dT%H:%M:%S"; the whole text must match and be a real
// calendar date and time. Four-digit year, one or two digits elsewhere, any run of white space
// for the space.
std::optional<std::chrono::local_seconds> parse_exif_datetime(std::string_view text);

// Shortest text that reads back to the same double, with ".0" on whole numbers and exponent
// form below 1e-4 or from 1e16 on ("0.004", "1.0", "6.25e-05", "1e+16").
std::string shortest_real_text(double v);

}  // namespace orvane::indexer
