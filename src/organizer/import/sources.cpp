#include "organizer/import/sources.h"

#include <algorithm>
#include <fstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "indexer/formats.h"
#include "platform/file_times.h"
#include "platform/processes.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace detail {
std::function<uint64_t(const fs::path&)> free_space_for_testing;
}

namespace {

constexpr const char* TAG = "import";
// The file in each staging folder that names the process unpacking into it.
constexpr const char* STAGING_OWNER_FILE = ".owner";

bool is_dot_name(const std::string& name) {
  return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

uint64_t free_space(const fs::path& p) {
  if (detail::free_space_for_testing) return detail::free_space_for_testing(p);
  std::error_code ec;
  auto info = fs::space(p, ec);
  if (ec) return UINT64_MAX;  // unknown: the declared size still bounds the unpacking
  return info.available;
}

std::optional<int64_t> read_owner_pid(const fs::path& file) {
  std::ifstream in(file);
  int64_t pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

ZipError too_long(const ZipMember& member) {
  return ZipError("Member " + member.name + " unpacks to more than its declared " +
                  std::to_string(member.size) + " bytes");
}

ZipError cut_off(const ZipMember& member, uint64_t got) {
  return ZipError("Member " + member.name + " is cut off (" + std::to_string(got) + " of " +
                  std::to_string(member.size) + " bytes)");
}

std::vector<ZipMember> list_media_members(zip_t* z) {
  std::vector<ZipMember> out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_NAME) || !st.name) continue;
    // Names come as UTF-8: libzip decodes a name without the UTF-8 flag that is not UTF-8 as the
    // zip's old code page (CP437), and refuses a zip whose flagged names are not UTF-8 at all.
    // Whatever it lets through, the text stays well-formed.
    std::string name = utf8_text(st.name);
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    if (!(st.valid & ZIP_STAT_SIZE) || st.size == 0) continue;
    std::string norm = replace_all(name, "\\", "/");
    auto parts = split(norm, '/');
    if (std::find(parts.begin(), parts.end(), "__MACOSX") != parts.end()) continue;
    std::string last = parts.empty() ? norm : parts.back();
    if (!indexer::is_media(last) || indexer::in_dot_folder(norm) || indexer::is_thumbnail(norm))
      continue;
    ZipMember m;
    m.index = i;
    m.name = name;
    m.path = norm;
    m.size = st.size;
    if (st.valid & ZIP_STAT_MTIME) m.mtime = static_cast<int64_t>(st.mtime);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

namespace {
// A link is followed only to a file inside the source: a link out of it (to the system's
// password file, say, named like a photo) must not bring that file's content into the archive.
// Answers the file it names, below `root` as the walk spells it, which is what the import reads:
// files are read without following links, so that one swapped for a link after this walk is
// refused.
std::optional<fs::path> target_inside(const fs::path& link, const fs::path& root,
                                      const fs::path& canonical_root) {
  std::error_code ec;
  auto target = fs::canonical(link, ec);
  if (ec || canonical_root.empty()) return std::nullopt;
  auto rel = target.lexically_relative(canonical_root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return root / rel;
}
}  // namespace

SourcePlan walk_source(const fs::path& root) {
  SourcePlan plan;
  std::error_code rec;
  const fs::path canonical_root = fs::canonical(root, rec);
  std::vector<fs::path> zips;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      plan.unreadable_dirs.push_back(dir);
      continue;
    }
    for (; it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::string name = path_utf8(entry.path().filename());
      if (is_dot_name(name)) continue;
      std::error_code sec;
      auto link = entry.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(link)) {
        pending.push_back(entry.path());
        continue;
      }
      fs::path file = entry.path();
      if (fs::is_symlink(link)) {
        auto target = target_inside(file, root, canonical_root);
        if (!target) continue;
        file = std::move(*target);
      }
      if (!entry.is_regular_file(sec)) continue;
      if (to_lower(indexer::extension_of(name)) == ".zip") {
        zips.push_back(file);
      } else if (indexer::is_media(name) && !indexer::is_thumbnail(path_utf8(entry.path()))) {
        plan.loose.push_back(file);
      }
    }
    if (ec) plan.unreadable_dirs.push_back(dir);
  }
  // A file and a link to it inside the source are one file, read once.
  std::sort(plan.loose.begin(), plan.loose.end());
  plan.loose.erase(std::unique(plan.loose.begin(), plan.loose.end()), plan.loose.end());
  std::sort(zips.begin(), zips.end());
  zips.erase(std::unique(zips.begin(), zips.end()), zips.end());
  std::sort(plan.unreadable_dirs.begin(), plan.unreadable_dirs.end());
  for (auto& z : zips) plan.zips.push_back(ZipPlan{z, {}, std::nullopt});
  return plan;
}

ZipHandle open_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path_utf8(path).c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ZipError("Cannot read zip file " + path_text(path) + ": " + msg);
  }
  return ZipHandle(z);
}

WorkItem loose_item(const fs::path& file, const fs::path& src_root) {
  WorkItem item;
  // The file is read through its own path; its names become text that the index can hold.
  item.file = file;
  item.name = path_text(file.filename());
  item.origin_path = path_text(file);
  fs::path parent = file.parent_path();
  item.source_folder =
      path_text(parent.filename().empty() ? src_root.filename() : parent.filename());
  return item;
}

WorkItem member_item(const fs::path& zip, const ZipMember& member) {
  WorkItem item;
  item.from_zip = true;
  item.origin_path = path_text(zip) + "!/" + member.name;
  fs::path safe = safe_member_path(member.name);
  item.name = path_text(safe.filename());
  item.source_folder =
      safe.has_parent_path() ? path_text(safe.parent_path().filename()) : path_text(zip.stem());
  return item;
}

void read_member(zip_t* z, const ZipMember& member, std::string& out) {
  zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(member.index), 0);
  if (!zf) throw ZipError("Cannot unpack " + member.name + ": " + zip_strerror(z));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
  out.resize(static_cast<size_t>(member.size));
  uint64_t got = 0;
  for (;;) {
    char probe = 0;
    // Into the buffer while the declared size leaves room; one byte more means a lie.
    bool room = got < member.size;
    zip_uint64_t want = room ? std::min<uint64_t>(member.size - got, UNPACK_CHUNK) : 1;
    zip_int64_t n = zip_fread(zf, room ? out.data() + got : &probe, want);
    if (n < 0) throw ZipError("Cannot unpack " + member.name + ": " + zip_file_strerror(zf));
    if (n == 0) break;
    if (!room) throw too_long(member);
    got += static_cast<uint64_t>(n);
  }
  if (got != member.size) throw cut_off(member, got);
}

ZipUnpacker::ZipUnpacker(fs::path library_root)
    : staging_root_(std::move(library_root) / ZIP_STAGING) {}

ZipUnpacker::~ZipUnpacker() {
  close();
}

WorkItem ZipUnpacker::produce(const fs::path& zip, const ZipMember& member,
                              const std::string* ahead) {
  WorkItem item = member_item(zip, member);
  try {
    if (zip != zip_path_) {
      close();
      zip_path_ = zip;
      zip_ = open_zip(zip);
    }
    if (!zip_) throw ZipError("Cannot read zip file " + path_text(zip));
    ensure_staging();
    fs::path dest = staging_ / safe_member_path(member.name);
    if (!path_is_within(dest, staging_)) throw ZipError("Unsafe member name " + member.name);
    item.file = dest;
    if (ahead)
      unpack_bytes(member, dest, *ahead);
    else
      unpack(member, dest);
  } catch (const std::exception& e) {
    item.error = describe_exception(e);
    std::error_code ec;
    if (!item.file.empty()) fs::remove(item.file, ec);
  }
  return item;
}

void ZipUnpacker::close() {
  zip_.reset();
  zip_path_.clear();
  if (!staging_.empty()) {
    remove_tree_quietly(staging_);
    staging_.clear();
  }
  remove_if_empty(staging_root_);
}

void ZipUnpacker::ensure_staging() {
  if (!staging_.empty()) return;
  fs::path dir = staging_root_ / random_hex(16);
  fs::create_directories(dir);
  staging_ = dir;
  // Without its owner's name a staging folder looks abandoned to another process's import,
  // which would remove it under this one's feet.
  std::ofstream owner(dir / STAGING_OWNER_FILE);
  owner << platform::current_pid() << "\n";
  owner.close();
  if (!owner) throw ZipError("Cannot write " + path_utf8(dir / STAGING_OWNER_FILE));
}

// Streams the member out in blocks and counts what it yields: a member that yields more than it
// declared (a zip bomb), or more than the disk can spare, stops at once and leaves nothing behind.
void ZipUnpacker::unpack(const ZipMember& member, const fs::path& dest) {
  check_free_space(member);
  fs::create_directories(dest.parent_path());
  zip_file_t* zf = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(member.index), 0);
  if (!zf) throw ZipError("Cannot unpack " + member.name + ": " + zip_strerror(zip_.get()));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw ZipError("Cannot write " + path_utf8(dest));
  std::vector<char> buf(UNPACK_CHUNK);
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) throw ZipError("Cannot unpack " + member.name + ": " + zip_file_strerror(zf));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > member.size) throw too_long(member);
    out.write(buf.data(), n);
    if (!out) throw ZipError("Cannot write " + path_utf8(dest));
  }
  out.close();
  if (!out) throw ZipError("Cannot write " + path_utf8(dest));
  if (written != member.size) throw cut_off(member, written);
  set_member_times(member, dest);
}

// Writes bytes read from the member before, which passed the same checks.
void ZipUnpacker::unpack_bytes(const ZipMember& member, const fs::path& dest,
                               const std::string& bytes) {
  check_free_space(member);
  fs::create_directories(dest.parent_path());
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw ZipError("Cannot write " + path_utf8(dest));
  // A megabyte at a time: the same bytes in one large write reach the page cache far slower.
  for (size_t at = 0; at < bytes.size() && out; at += UNPACK_CHUNK)
    out.write(bytes.data() + at,
              static_cast<std::streamsize>(std::min<size_t>(UNPACK_CHUNK, bytes.size() - at)));
  out.close();
  if (!out) throw ZipError("Cannot write " + path_utf8(dest));
  set_member_times(member, dest);
}

void ZipUnpacker::check_free_space(const ZipMember& member) {
  uint64_t free = free_space(staging_);
  if (free < ZIP_FREE_SPACE_RESERVE || member.size > free - ZIP_FREE_SPACE_RESERVE)
    throw ZipError("Not enough free space to unpack " + member.name + " (" +
                   std::to_string(member.size) + " bytes)");
}

void ZipUnpacker::set_member_times(const ZipMember& member, const fs::path& dest) {
  if (member.mtime) {
    int64_t ns = *member.mtime * 1000000000LL;
    // A member whose date cannot be set keeps the unpacking time, as one without a date does.
    if (auto ec = platform::set_file_times(dest, ns, ns))
      log(TAG, "Could not set the times of " + path_utf8(dest) + ": " + ec.message());
  }
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) log(TAG, "Could not remove " + path_utf8(p) + ": " + ec.message());
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

void remove_stale_staging(const fs::path& library_root) {
  std::error_code ec;
  fs::path staging_root = library_root / ZIP_STAGING;
  if (!fs::is_directory(staging_root, ec)) return;
  for (fs::directory_iterator it(staging_root, ec), end; !ec && it != end; it.increment(ec)) {
    auto owner = read_owner_pid(it->path() / STAGING_OWNER_FILE);
    if (owner && *owner != platform::current_pid() && platform::process_alive(*owner)) continue;
    log(TAG, "Removing staging folder left by an interrupted import: " + path_utf8(it->path()));
    remove_tree_quietly(it->path());
  }
  remove_if_empty(staging_root);
}

bool is_zip(const fs::path& path) {
  if (to_lower(path_utf8(path.extension())) != ".zip") return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<ZipMember> zip_media_members(const fs::path& zip_path) {
  auto z = open_zip(zip_path);
  return list_media_members(z.get());
}

fs::path safe_member_path(const std::string& member_name) {
  fs::path out;
  for (auto& comp : split(replace_all(member_name, "\\", "/"), '/')) {
    if (comp.empty() || comp == "." || comp == ".." || comp.back() == ':') continue;
#ifdef _WIN32
    // Elsewhere in a Windows name a colon names a drive or a stream; neither may come from a zip.
    std::replace(comp.begin(), comp.end(), ':', '_');
#endif
    out /= path_from_utf8(comp);
  }
  return out.empty() ? fs::path("file") : out;
}

}  // namespace orvane::organizer
