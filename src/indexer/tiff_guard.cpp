/*
 * Adds up the bytes that a TIFF's tags declare, without reading the tag data itself, and returns a
 * reason once the sum passes a limit tied to the file's size. Directories wait in a queue that
 * starts with the offset in the header and grows by sub-directory tags and next-directory links.
 */
#include "indexer/tiff_guard.h"

#include <cstdint>
#include <deque>
#include <set>

namespace orvane::indexer {

namespace {

constexpr int MAX_DIRECTORIES = 512;
constexpr uint64_t SLACK = 16ull << 20;

// Bytes per value of each TIFF field type; 0 for types this does not know.
uint64_t type_size(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;
    default:
      return 0;
  }
}

bool names_directories(uint16_t tag) {
  // Sub-images, EXIF, GPS and interoperability directories.
  return tag == 0x014A || tag == 0x8769 || tag == 0x8825 || tag == 0xA005;
}

}  // namespace

std::string tiff_tags_outweigh_file(std::string_view d) {
  if (d.size() < 8) return {};
  bool little;
  // The length is given because the literal holds a zero byte, where a plain C string would end.
  if (d.substr(0, 4) == std::string_view("II*\0", 4))
    little = true;
  else if (d.substr(0, 4) == std::string_view("MM\0*", 4))
    little = false;
  else
    return {};
  auto u16 = [&](uint64_t at) -> uint16_t {
    auto b = reinterpret_cast<const unsigned char*>(d.data()) + at;
    return little ? static_cast<uint16_t>(b[0] | b[1] << 8)
                  : static_cast<uint16_t>(b[0] << 8 | b[1]);
  };
  auto u32 = [&](uint64_t at) -> uint32_t {
    return little ? static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16)
                  : static_cast<uint32_t>(static_cast<uint32_t>(u16(at)) << 16 | u16(at + 2));
  };
  const uint64_t size = d.size();
  // A 1 MB file may declare up to 18 MB: twice its size plus the fixed slack.
  const uint64_t limit = 2 * size + SLACK;
  uint64_t declared = 0;
  std::deque<uint64_t> pending{u32(4)};
  std::set<uint64_t> seen;
  while (!pending.empty() && static_cast<int>(seen.size()) < MAX_DIRECTORIES) {
    uint64_t at = pending.front();
    pending.pop_front();
    // Insertion comes last, so offsets out of range, including the 0 that ends a chain, don't use
    // up the directory limit; a repeated offset is skipped, which breaks loops.
    if (at < 8 || at + 2 > size || !seen.insert(at).second) continue;
    uint64_t entries = u16(at);
    // Cuts the count to the whole 12-byte entries that fit, keeping the reads below inside the
    // data.
    if (at + 2 + entries * 12 + 4 > size) entries = (size - at - 2) / 12;
    for (uint64_t i = 0; i < entries; ++i) {
      uint64_t e = at + 2 + i * 12;
      uint16_t tag = u16(e), type = u16(e + 2);
      uint64_t count = u32(e + 4);
      uint64_t bytes = count * type_size(type);
      // Values of up to 4 bytes sit in the entry itself and point at no other data.
      if (bytes > 4) declared += bytes;
      if (declared > limit)
        return "its tags name " + std::to_string(declared >> 20) + " MB of data in a file of " +
               std::to_string(size >> 20) + " MB";
      if (names_directories(tag) && (type == 4 || type == 13)) {
        // A single offset is stored in the entry; several are stored as a list elsewhere.
        if (count == 1) {
          pending.push_back(u32(e + 8));
        } else {
          uint64_t list = u32(e + 8);
          for (uint64_t k = 0; k < count && k < MAX_DIRECTORIES && list + 4 * k + 4 <= size; ++k)
            pending.push_back(u32(list + 4 * k));
        }
      }
    }
    if (at + 2 + entries * 12 + 4 <= size) pending.push_back(u32(at + 2 + entries * 12));
  }
  return {};
}

}  // namespace orvane::indexer
