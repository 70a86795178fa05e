#pragma once
#include <string>
#include <string_view>

namespace orvane::indexer {

// TIFF lets every tag point at any bytes of the file, so a small file can name the same large
// block from thousands of tags; the TIFF and EXIF readers copy each tag's data, and such a file
// takes many gigabytes to open. This walks the directories once, cheaply and with loops checked,
// and answers why the data is refused, or empty when its tags declare no more than a real file
// holds. Data that is not TIFF is never refused; files built on TIFF (most camera RAW formats)
// are TIFF here.
std::string tiff_tags_outweigh_file(std::string_view tiff);

}  // namespace orvane::indexer
