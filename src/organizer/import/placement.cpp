#include "organizer/import/placement.h"

#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "organizer/mover.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/processes.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "import";

// Parses "<prefix><pid>-<random>.part".
std::optional<int64_t> temp_copy_owner(const std::string& name) {
  std::string prefix = COPY_TEMP_PREFIX;
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 6 || !name.ends_with(".part"))
    return std::nullopt;
  size_t dash = name.find('-', prefix.size());
  if (dash == std::string::npos) return std::nullopt;
  try {
    return std::stoll(name.substr(prefix.size(), dash - prefix.size()));
  } catch (...) {
    return std::nullopt;
  }
}

// Renames a finished temporary copy to a free name; another file taking the name first only moves
// it on.
fs::path publish(const fs::path& tmp, fs::path dest) {
  for (int attempt = 0;; ++attempt) {
    auto ec = platform::rename_no_replace(tmp, dest);
    if (!ec) return dest;
    if (ec != std::errc::file_exists || attempt >= 20) {
      platform::remove_file(tmp, true);
      throw std::system_error(ec, "cannot place " + path_utf8(dest));
    }
    dest = resolve_collision(dest);
  }
}

}  // namespace

fs::path temp_name(const fs::path& dir) {
  return dir / (std::string(COPY_TEMP_PREFIX) + std::to_string(platform::current_pid()) + "-" +
                random_hex(8) + ".part");
}

fs::path copy_from_disk(const PreparedFile& p, const fs::path& dir) {
  fs::path tmp = temp_name(dir);
  if (auto ec = platform::copy_file_synced(p.item.file, tmp))
    throw std::system_error(ec, "cannot copy");
  std::string check;
  try {
    check = indexer::file_hash(tmp);
  } catch (...) {
    platform::remove_file(tmp, true);
    throw;
  }
  if (check != p.hash) {
    platform::remove_file(tmp, true);
    throw OrvaneError("The file changed while it was being imported");
  }
  return tmp;
}

// The archive copy of a loose file, made ahead of the ordered step: written under a hidden name in
// its destination folder, so that the ordered step only has to rename it into place (or throw it
// away), and an interruption never leaves a partial file under a real name. It is flushed before
// that rename: by the worker once the thumbnail is made, or by the ordered step.
void stage_copy(PreparedFile& p, const PrepareContext& ctx) {
  if (!ctx.copy_ahead || p.item.from_zip || p.error || !p.has_metadata) return;
  fs::path dest = (ctx.root / path_from_utf8(p.dest_rel)).lexically_normal();
  if (!path_is_within(dest, ctx.master)) return;  // the ordered step counts the error
  fs::path dir = dest.parent_path();
  bool entered = false;
  try {
    if (ctx.folders) {
      p.created_folders = ctx.folders->enter(dir);
      entered = true;
    } else {
      fs::create_directories(dir);
    }
    if (p.streamed) {
      p.staged_copy = copy_from_disk(p, dir);
    } else {
      // The bytes already read are the ones fingerprinted, so the copy is exactly the content
      // recorded.
      fs::path tmp = temp_name(dir);
      if (auto ec = platform::write_new_file_deferred(tmp, p.data, p.item.file))
        throw std::system_error(ec, "cannot write");
      // The copy keeps the file's times; one that cannot take them is still the same content.
      if (p.times.mtime_ns) {
        if (auto ec = platform::set_file_times(tmp, p.times.atime_ns.value_or(*p.times.mtime_ns),
                                               *p.times.mtime_ns))
          log(TAG, "Could not set the times of " + path_utf8(tmp) + ": " + ec.message());
      }
      p.staged_copy = tmp;
      p.copy_unflushed = true;
    }
  } catch (const std::exception& e) {
    p.copy_error = describe_exception(e);
  }
  if (entered) ctx.folders->leave(dir);
}

std::optional<fs::path> find_orphan_copy(const fs::path& dest, const PreparedFile& p,
                                         const fs::path& root,
                                         const std::function<bool(const std::string&)>& recorded) {
  std::error_code ec;
  fs::path parent = dest.parent_path();
  fs::path stem = dest.stem(), ext = dest.extension();
  for (int n = 0; n <= 999; ++n) {
    fs::path cand =
        n == 0
            ? dest
            : parent / path_from_utf8(path_utf8(stem) + "_" + std::to_string(n) + path_utf8(ext));
    auto st = fs::symlink_status(cand, ec);
    if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
    if (st.type() != fs::file_type::regular) continue;
    auto size = fs::file_size(cand, ec);
    if (ec || static_cast<int64_t>(size) != p.size) continue;
    if (recorded(generic(cand.lexically_relative(root)))) continue;
    try {
      if (indexer::file_hash(cand) == p.hash) return cand;
    } catch (const std::exception& e) {
      log(TAG, "Could not read " + path_utf8(cand) + ": " + describe_exception(e));
    }
  }
  return std::nullopt;
}

fs::path copy_into_place(PreparedFile& p, const fs::path& dest) {
  if (p.staged_copy.empty()) {
    p.staged_copy = copy_from_disk(p, dest.parent_path());
    p.copy_unflushed = false;
  }
  if (p.copy_unflushed) {
    if (auto ec = platform::sync_file(p.staged_copy)) throw std::system_error(ec, "cannot flush");
    p.copy_unflushed = false;
  }
  fs::path tmp = std::exchange(p.staged_copy, fs::path());
  fs::path placed = publish(tmp, dest);
  p.created_folders.clear();  // they hold the copy now
  return placed;
}

fs::path move_into_place(const fs::path& src, fs::path dest) {
  for (int attempt = 0;; ++attempt) {
    try {
      move_file(src, dest);
      // A rename moves a link as a link: a source swapped for one since it was read would leave
      // the archive pointing elsewhere. It goes back where it was.
      std::error_code lec;
      if (fs::is_symlink(fs::symlink_status(dest, lec))) {
        if (auto back = platform::rename_no_replace(dest, src))
          log(TAG, "Could not put the link " + path_utf8(dest) + " back: " + back.message());
        throw SourceFileIsLink("Not imported: " + path_text(src) +
                               " is a link now, not the file that was listed");
      }
      return dest;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists || attempt >= 20) throw;
      dest = resolve_collision(dest);
    }
  }
}

void remove_stale_import_leftovers(const fs::path& library_root) {
  remove_stale_staging(library_root);
  for (const char* kind : {db::PHOTO_FOLDER, db::VIDEO_FOLDER, db::ORIGINALS_FOLDER}) {
    fs::path top = library_root / kind;
    std::error_code kec;
    if (!fs::is_directory(top, kec)) continue;
    for (fs::directory_iterator years(top, kec), end; !kec && years != end; years.increment(kec)) {
      std::error_code yec;
      if (!years->is_directory(yec)) continue;
      for (fs::directory_iterator f(years->path(), yec), fend; !yec && f != fend;
           f.increment(yec)) {
        auto owner = temp_copy_owner(path_utf8(f->path().filename()));
        if (!owner || (*owner != platform::current_pid() && platform::process_alive(*owner)))
          continue;
        std::error_code rec;
        fs::remove(f->path(), rec);
      }
    }
  }
}

std::vector<fs::path> DestinationFolders::enter(const fs::path& dir) {
  std::lock_guard lock(mu_);
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  try {
    fs::create_directories(dir);
  } catch (...) {
    remove_empty_locked(missing);
    throw;
  }
  ++users_[dir];
  return missing;
}

void DestinationFolders::leave(const fs::path& dir) {
  std::lock_guard lock(mu_);
  auto it = users_.find(dir);
  if (it != users_.end() && --it->second <= 0) users_.erase(it);
}

void DestinationFolders::remove_unused(const std::vector<fs::path>& created) {
  std::lock_guard lock(mu_);
  remove_empty_locked(created);
}

void DestinationFolders::remove_empty_locked(const std::vector<fs::path>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (users_.count(*it)) return;
    std::error_code ec;
    if (!fs::is_directory(*it, ec) || !fs::is_empty(*it, ec) || ec) return;
    fs::remove(*it, ec);
  }
}

}  // namespace orvane::organizer
