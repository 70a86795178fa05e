#pragma once
// Where an import's files come from: the walk of a source folder, the media members of zip files,
// and the staging folder below the library root that members are unpacked into, one at a time.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace orvane::organizer {

// Zip members are unpacked one at a time below this folder of the library root.
inline constexpr const char* ZIP_STAGING = ".zip-import";
// Unpacking and streamed reads go in blocks of this many bytes.
inline constexpr size_t UNPACK_CHUNK = 1048576;
// Unpacking a zip member always leaves at least this much free on the library's disk.
inline constexpr uint64_t ZIP_FREE_SPACE_RESERVE = 64ULL * 1024 * 1024;

// A zip file that cannot be opened or listed.
ORVANE_ERROR_KIND(ZipError, OrvaneError);
// A listed source file that is a link by the time it is read (swapped after the walk).
ORVANE_ERROR_KIND(SourceFileIsLink, OrvaneError);

// True when the lower-cased extension is ".zip" and the path is an existing file.
bool is_zip(const std::filesystem::path& path);

// One member of a zip file that is media.
struct ZipMember {
  int64_t index = 0;             // position in the zip's directory
  std::string name;              // as stored in the zip, as UTF-8 text
  std::string path;              // the name with "\" turned into "/"
  uint64_t size = 0;             // declared unpacked size
  std::optional<int64_t> mtime;  // stored date-time, read as local time (Unix seconds)
};

// The members that are media: files of non-zero size, outside "__MACOSX" and dot folders, not
// generated thumbnails, whose name is a photo or video name. Throws ZipError for a zip that cannot
// be read.
std::vector<ZipMember> zip_media_members(const std::filesystem::path& zip_path);

// Where a member is unpacked below the staging folder: its name split at "/" and "\", without empty
// components, ".", "..", and drive letters ("C:"); "file" when nothing remains. Never absolute,
// never climbs out.
std::filesystem::path safe_member_path(const std::string& member_name);

// One unit of work, ready to be read: a loose file, an unpacked zip member, or an item that could
// not be produced (unreadable zip or member).
struct WorkItem {
  std::filesystem::path file;  // the file to read (for a member: its unpacked copy)
  // The texts are well-formed UTF-8 (path_text) even where the source's names are not.
  std::string name;           // file name as it was at the source
  std::string origin_path;    // absolute source path, or "<zip>!/<member name>"
  std::string source_folder;  // name of the folder that held it
  bool from_zip = false;
  std::optional<std::string> error;  // set when the item could not be produced
};

struct ZipPlan {
  std::filesystem::path path;
  std::vector<ZipMember> members;
  std::optional<std::string> error;  // listing failed
};

struct SourcePlan {
  std::vector<std::filesystem::path> loose;
  std::vector<std::filesystem::path> unreadable_dirs;
  std::vector<ZipPlan> zips;
};

// Every media file below `root` outside dot folders and thumbnails, every zip, and every folder
// whose listing was refused, each sorted by path. Folder links are not followed, so a loop of
// links cannot trap the walk.
SourcePlan walk_source(const std::filesystem::path& root);

// The work item of a loose file, and of a zip member (its name and folder as unpacked, its
// origin in the zip).
WorkItem loose_item(const std::filesystem::path& file, const std::filesystem::path& src_root);
WorkItem member_item(const std::filesystem::path& zip, const ZipMember& member);

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Throws ZipError for a zip that cannot be opened.
ZipHandle open_zip(const std::filesystem::path& path);

// A member's content, read whole into memory with the checks of unpacking: a member that yields
// more than it declared, or less, is refused.
void read_member(zip_t* z, const ZipMember& member, std::string& out);

// Handles on the zips of a run for the workers that read members ahead: libzip's handles are not
// shared between threads, so each worker borrows one of its own.
class ZipReaders {
 public:
  class Lease {
   public:
    Lease(ZipReaders& owner, std::filesystem::path zip, ZipHandle handle)
        : owner_(owner), zip_(std::move(zip)), handle_(std::move(handle)) {}
    ~Lease() { owner_.give_back(zip_, std::move(handle_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    zip_t* get() const { return handle_.get(); }

   private:
    ZipReaders& owner_;
    std::filesystem::path zip_;
    ZipHandle handle_;
  };

  Lease borrow(const std::filesystem::path& zip) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[zip];
      if (!free.empty()) {
        ZipHandle h = std::move(free.back());
        free.pop_back();
        return Lease(*this, zip, std::move(h));
      }
    }
    return Lease(*this, zip, open_zip(zip));
  }

 private:
  void give_back(const std::filesystem::path& zip, ZipHandle h) {
    std::lock_guard lock(mu_);
    free_[zip].push_back(std::move(h));
  }

  std::mutex mu_;
  std::map<std::filesystem::path, std::vector<ZipHandle>> free_;
};

// The unpacking of one zip file after another, one member at a time. Whatever ends the run, the
// staging folder goes with this object.
class ZipUnpacker {
 public:
  explicit ZipUnpacker(std::filesystem::path library_root);
  ~ZipUnpacker();
  ZipUnpacker(const ZipUnpacker&) = delete;
  ZipUnpacker& operator=(const ZipUnpacker&) = delete;

  // Unpacks `member` of `zip` into the staging folder (from `ahead`, its bytes when they were read
  // from the zip before its turn); an item with `error` when that fails.
  WorkItem produce(const std::filesystem::path& zip, const ZipMember& member,
                   const std::string* ahead = nullptr);

  // Deletes the current zip's staging folder and, when nothing else is left in it, the staging
  // root.
  void close();

 private:
  void ensure_staging();
  void unpack(const ZipMember& member, const std::filesystem::path& dest);
  void unpack_bytes(const ZipMember& member, const std::filesystem::path& dest,
                    const std::string& bytes);
  void check_free_space(const ZipMember& member);
  static void set_member_times(const ZipMember& member, const std::filesystem::path& dest);

  std::filesystem::path staging_root_;
  std::filesystem::path staging_;
  std::filesystem::path zip_path_;
  ZipHandle zip_;
};

// Removes the staging folders that killed runs left in a library root (a folder whose owner
// still runs stays), then the staging root when it is empty.
void remove_stale_staging(const std::filesystem::path& library_root);

// Removes a folder tree, logging what could not be removed; removes a folder only when empty.
void remove_tree_quietly(const std::filesystem::path& p);
void remove_if_empty(const std::filesystem::path& dir);

namespace detail {
// Free bytes on the disk of `p`; replaceable so that a full disk can be shown without filling one.
extern std::function<uint64_t(const std::filesystem::path&)> free_space_for_testing;
}  // namespace detail

}  // namespace orvane::organizer
