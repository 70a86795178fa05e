#include "organizer/import/pipeline.h"

#include <vips/vips.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/paths.h"
#include "indexer/capabilities.h"
#include "indexer/formats.h"
#include "indexer/thumbnailer.h"
#include "organizer/import/media_rows.h"
#include "organizer/mover.h"
#include "platform/files.h"
#include "platform/job_lock.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace detail {
uint64_t in_flight_bytes_for_testing = 0;
}

namespace {

constexpr const char* TAG = "import";

// The pictures of an import are small and made one per worker: threads of the image library's own
// would only compete with the workers for the same cores. Its default comes back afterwards.
class ImageLibraryThreads {
 public:
  ImageLibraryThreads() {
    indexer::ensure_vips();
    previous_ = vips_concurrency_get();
    vips_concurrency_set(1);
  }
  ~ImageLibraryThreads() { vips_concurrency_set(previous_); }
  ImageLibraryThreads(const ImageLibraryThreads&) = delete;
  ImageLibraryThreads& operator=(const ImageLibraryThreads&) = delete;

 private:
  int previous_ = 0;
};

struct Entry {
  enum Kind { loose, member, bad_zip, bad_dir } kind = loose;
  fs::path path;  // loose file, zip, or unreadable folder
  size_t zip = 0, member_index = 0;
  std::string error;
};

class Importer {
 public:
  Importer(db::Database& db, const db::Row& source, const std::optional<db::Row>& library,
           fs::path master, fs::path root, fs::path thumbs, bool do_move, bool dry_run,
           const SourceFileCallback& on_source_file, bool skip_deleted, const PrepareContext& ctx)
      : ctx_(ctx),
        db_(db),
        source_(source),
        library_id_(library ? (*library)["id"].opt_int() : std::nullopt),
        master_(std::move(master)),
        root_(std::move(root)),
        thumbs_(std::move(thumbs)),
        do_move_(do_move),
        dry_run_(dry_run),
        on_source_file_(on_source_file),
        skip_deleted_(skip_deleted) {}

  ImportCounters counters;

  // The ordered step for one prepared file, and what became of it for the progress call.
  void apply(PreparedFile& p) { counters.last_outcome = file(p); }

  // Flushes and records what is filed so far. A file whose content another writer recorded
  // meanwhile counts as what it is now instead of an import; answers the outcome of `hash` when
  // it was one of them.
  std::optional<ItemOutcome> commit(const std::string& hash = {}) {
    std::optional<ItemOutcome> of_hash;
    for (const Superseded& s : batch_.commit()) {
      --counters.imported;
      ItemOutcome now = s.deleted_before ? ItemOutcome::deleted_before : ItemOutcome::duplicate;
      ++(s.deleted_before ? counters.skipped_deleted : counters.skipped_dup);
      if (s.hash == hash) of_hash = now;
    }
    return of_hash;
  }

 private:
  // Duplicate and deletion rules, placement, the row, the counters. What the per-file work made
  // for an item that is not filed goes again.
  ItemOutcome file(PreparedFile& p) {
    struct Leftovers {
      PreparedFile& p;
      DestinationFolders* folders;
      ~Leftovers() {
        try {
          discard_prepared(p, folders);
        } catch (const std::exception& e) {
          log(TAG, "Could not clear away the copy of " + p.item.origin_path + ": " +
                       describe_exception(e));
        }
      }
    } leftovers{p, ctx_.folders};
    const std::string where =
        p.item.origin_path.empty() ? path_text(p.item.file) : p.item.origin_path;
    counters.last_origin = where;
    counters.last_error.clear();
    if (p.item.error || p.error) return fail(where, p.item.error ? *p.item.error : *p.error);
    if (!p.item.from_zip && on_source_file_) on_source_file_(p.item.file, p.size, p.hash);

    if (batch_.holds_hash(p.hash)) {
      ++counters.skipped_dup;  // filed earlier in this batch, its row not yet written
      return ItemOutcome::duplicate;
    }
    HashLookup lk = lookup_hash(db_, p.hash);
    if (lk.state == Known::live) {
      ++counters.skipped_dup;
      return ItemOutcome::duplicate;
    }
    if (lk.state == Known::deleted_by_user && skip_deleted_) {
      ++counters.skipped_deleted;
      return ItemOutcome::deleted_before;
    }
    // A set-aside item (or one the user asked to bring back) gives way to the good copy found now,
    // but only in the transaction that records that copy: until then its row and its file stay.
    std::optional<int64_t> replaces;
    std::string trashed;
    if (lk.row) {
      replaces = (*lk.row)["id"].as_int();
      trashed = (*lk.row)["trashed_path"].as_text();
    }

    if (!p.has_metadata) {
      if (auto failure = prepare_again(p)) return fail(where, *failure);
    }
    fs::path dest = (root_ / path_from_utf8(p.dest_rel)).lexically_normal();
    if (!path_is_within(dest, master_))
      return fail(where, "destination " + path_utf8(dest) + " lies outside " + path_utf8(master_));

    fs::path final_path;
    bool taken_over = false;
    try {
      if (dry_run_) {
        final_path = resolve_collision(dest);
      } else if (auto orphan = find_orphan_copy(dest, p, root_, recorded_)) {
        final_path = *orphan;
        taken_over = true;
      } else {
        final_path = resolve_collision(dest);
      }
    } catch (const std::exception& e) {
      return fail(where, describe_exception(e));
    }

    if (dry_run_) {
      ++counters.imported;
      return ItemOutcome::imported;
    }
    if (!taken_over && !do_move_ && !p.item.from_zip && p.copy_error)
      return fail(where, *p.copy_error);
    // A moved file is the archive's only copy, filed under the fingerprint read earlier: one
    // written to since (a phone still saving it, an editor) stays where it is.
    if (!taken_over && do_move_ && !p.item.from_zip && changed_since_read(p))
      return fail(where, "The file changed while it was being imported");

    try {
      fs::create_directories(final_path.parent_path());
      if (taken_over) {
        log(TAG, "Taking over the complete copy " + path_utf8(final_path) + " that no row knows");
        // In move mode the source goes only now that its archive copy is known to be complete, and
        // never when the source is that very file (a source folder inside the library).
        std::error_code same_ec;
        if (do_move_ && !p.item.from_zip && !fs::equivalent(p.item.file, final_path, same_ec)) {
          if (auto ec = platform::remove_file(p.item.file);
              ec && ec != std::errc::no_such_file_or_directory)
            log(TAG, "Could not remove " + path_utf8(p.item.file) + ": " + ec.message());
        }
      } else if (do_move_ && !p.item.from_zip) {
        note_move(final_path, p);
        auto intended = final_path;
        final_path = move_into_place(p.item.file, final_path);
        if (final_path != intended) note_move(final_path, p, intended);
      } else if (p.item.from_zip) {
        final_path = move_into_place(p.item.file, final_path);
      } else {
        final_path = copy_into_place(p, final_path);
      }
    } catch (const std::exception& e) {
      return fail(where, describe_exception(e));
    }
    batch_.touched(final_path.parent_path());

    bool has_thumb = save_small_thumbnail(p, final_path);
    std::string rel = generic(final_path.lexically_relative(root_));
    const bool moved_loose = do_move_ && !p.item.from_zip;
    batch_.add(media_record(p, rel, has_thumb, source_.get("id").opt_int(), library_id_),
               final_path, moved_loose ? std::optional<fs::path>(p.item.file) : std::nullopt,
               replaces, std::move(trashed));
    ++counters.imported;
    // A moved file has no other copy than the archive's, so its row must not wait for the batch.
    if (moved_loose || counters.imported % COMMIT_EVERY == 0) {
      auto now = commit(p.hash);
      if (moved_loose)
        db_.execute("DELETE FROM import_moves WHERE dest = ?", {path_utf8(final_path)});
      if (now) return *now;
    }
    return ItemOutcome::imported;
  }

  // A moved file is written down before it goes, so that one whose row a kill never wrote is
  // found again: see settle_interrupted_moves.
  void note_move(const fs::path& dest, const PreparedFile& p, const fs::path& instead_of = {}) {
    db::Transaction tx(db_);
    if (!instead_of.empty())
      db_.execute("DELETE FROM import_moves WHERE dest = ?", {path_utf8(instead_of)});
    db_.execute(
        "INSERT INTO import_moves (dest, origin, hash) VALUES (?, ?, ?) ON CONFLICT (dest) DO "
        "UPDATE SET origin = excluded.origin, hash = excluded.hash",
        {path_utf8(dest), path_utf8(p.item.file), p.hash});
    tx.commit();
  }

  static bool changed_since_read(const PreparedFile& p) {
    std::error_code ec;
    auto size = fs::file_size(p.item.file, ec);
    if (ec || static_cast<int64_t>(size) != p.size) return true;
    auto now = platform::read_file_times(p.item.file);
    return now.mtime_ns && p.times.mtime_ns && *now.mtime_ns != *p.times.mtime_ns;
  }

  // Reads and describes the file once more: the per-file work left it alone because the archive
  // had its content then, and now it must be filed. It must still be the content fingerprinted.
  // Answers why that failed, or nothing when `p` is ready.
  std::optional<std::string> prepare_again(PreparedFile& p) {
    PrepareContext ctx = ctx_;
    ctx.db = nullptr;
    ctx.budget = nullptr;
    PreparedFile again = prepare_file(p.item, ctx);
    std::optional<std::string> failure = again.error;
    if (!failure && again.hash != p.hash) failure = "The file changed while it was being imported";
    if (failure) {
      discard_prepared(again, ctx_.folders);
      return failure;
    }
    p = std::move(again);
    return std::nullopt;
  }

  // One item that could not be filed: logged, counted, and its reason kept for the progress call.
  ItemOutcome fail(const std::string& where, const std::string& reason) {
    log(TAG, "Error: " + where + ": " + reason);
    ++counters.errors;
    counters.last_error = reason;
    return ItemOutcome::error;
  }

  bool save_small_thumbnail(const PreparedFile& p, const fs::path& archived) {
    if (!p.thumb_jpeg) return false;
    try {
      indexer::save_thumbnail(*p.thumb_jpeg, thumbs_, p.hash, "s");
      return true;
    } catch (const std::exception& e) {
      log("thumb", "No small thumbnail for " + path_utf8(archived) + ": " + describe_exception(e));
      return false;
    }
  }

  PrepareContext ctx_;
  db::Database& db_;
  const db::Row& source_;
  std::optional<int64_t> library_id_;
  fs::path master_, root_, thumbs_;
  bool do_move_, dry_run_;
  const SourceFileCallback& on_source_file_;
  bool skip_deleted_;
  // Whether a place in the library is already some row's: one of this batch or of the index.
  std::function<bool(const std::string&)> recorded_ = [this](const std::string& rel) {
    return batch_.holds_rel(rel) ||
           db_.fetchone("SELECT 1 FROM media WHERE library_id IS ? AND rel_path = ?",
                        {library_id_, rel})
               .has_value();
  };
  RowBatch batch_{db_, skip_deleted_};
};

// The per-file work of the loose files (they come first) and then of the zips' photos, done on
// the workers ahead of the ordered step, a bounded window at a time. Even with one worker the
// ordered step (flushes, renames, rows) runs beside it rather than after it, and one flush covers
// several copies.
class ReadAhead {
 public:
  ReadAhead(int threads, const PrepareContext& ctx, DestinationFolders& folders,
            const std::vector<ZipPlan>& zips, ByteBudget& budget)
      : ctx_(ctx),
        zips_(zips),
        budget_(budget),
        window_(threads > 1 ? static_cast<size_t>(threads) * READ_AHEAD_PER_WORKER
                            : SEQUENTIAL_READ_AHEAD) {
    pool_.emplace(
        threads, [&folders](PreparedFile& p) { discard_prepared(p, &folders); }, &budget_);
  }
  ~ReadAhead() { close(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the work from position `i` on, up to the window: loose files, and the photos of zips
  // once every loose file is done (their bytes wait in memory, so they count against the budget
  // until their turn).
  void fill(size_t i, const std::vector<Entry>& work, const fs::path& src_root) {
    // Positions passed over were worked on in the ordered step.
    next_ = std::max(next_, i);
    for (; next_ < work.size() && next_ < i + window_; ++next_) {
      const Entry& entry = work[next_];
      if (entry.kind == Entry::member && work[i].kind != Entry::loose) {
        const ZipMember& member = zips_[entry.zip].members[entry.member_index];
        if (!member_read_ahead(member)) break;
        // Nothing is held when the member is the one whose turn it is, so it always fits.
        auto hold = std::make_shared<BudgetHold>(BudgetHold::try_take(&budget_, member.size));
        if (!hold->held()) break;
        pool_->submit(
            static_cast<int64_t>(next_),
            [this, zip = entry.path, &member, hold] {
              return start_member(zip, member, readers_, ctx_, std::move(*hold));
            },
            finish_);
        continue;
      }
      if (entry.kind != Entry::loose) break;
      pool_->submit(
          static_cast<int64_t>(next_),
          [this, item = loose_item(entry.path, src_root)]() mutable {
            return start_file(std::move(item), ctx_);
          },
          finish_);
    }
  }

  // Whether fill() started position `i`.
  bool started(size_t i) const { return i < next_; }

  // The result for position `i`, which fill() must have started. A failure that ends the run
  // reaches the caller here, at that item's turn, after the ones before it were filed.
  PreparedFile take(size_t i) { return pool_->take(static_cast<int64_t>(i)); }

  // Stops the workers and clears away what was made for positions not taken.
  void close() { pool_.reset(); }

 private:
  const PrepareContext& ctx_;
  const std::vector<ZipPlan>& zips_;
  ByteBudget& budget_;
  ZipReaders readers_;  // outlives the pool, whose workers borrow from it
  PreparePool::Finish finish_ = [this](PreparedFile& p) { finish_prepared(p, ctx_); };
  size_t window_;
  size_t next_ = 0;
  std::optional<PreparePool> pool_;
};

}  // namespace

namespace {
// The archive locks this thread holds, by lock file.
thread_local std::vector<fs::path> held_archive_locks;
}  // namespace

ArchiveLock::ArchiveLock(const db::Database& db, bool wait_here) {
  if (db.db_path().empty()) return;
  fs::path file = db.db_path().parent_path() / ARCHIVE_LOCK_FILE;
  auto& held = held_archive_locks;
  if (std::find(held.begin(), held.end(), file) != held.end()) return;
  // Another thread of this program (the background check making viewing copies) lets go when
  // its pass ends: that is waited for. Another program's hold refuses at once.
  lock_ = wait_here ? platform::JobLock::acquire_after_brief_holds(file, ARCHIVE_WAIT_HERE)
                    : platform::JobLock::try_acquire(file);
  if (!lock_) throw ArchiveInUse(ARCHIVE_IN_USE_MESSAGE);
  file_ = std::move(file);
  held.push_back(file_);
}

ArchiveLock::~ArchiveLock() {
  if (!lock_) return;
  auto& held = held_archive_locks;
  held.erase(std::find(held.begin(), held.end(), file_));
}

ojson ImportResult::to_json() const {
  ojson j;
  j["imported"] = imported;
  j["skipped_dup"] = skipped_dup;
  j["skipped_deleted"] = skipped_deleted;
  j["errors"] = errors;
  j["total"] = total;
  j["source_id"] = source_id ? ojson(*source_id) : ojson(nullptr);
  return j;
}

db::Row get_or_create_source(db::Database& db, const fs::path& root_path, const std::string& kind,
                             const std::optional<std::string>& given_label,
                             const std::string& mode) {
  std::string root = path_text(resolve_path(root_path));
  // A label typed on a console of another code page is stored as well-formed text too.
  std::optional<std::string> label;
  if (given_label) label = utf8_text(*given_label);
  const char* select =
      "SELECT * FROM sources WHERE source_type = ? AND root_path = ? ORDER BY id LIMIT 1";
  auto row = db.fetchone(select, {kind, root});
  if (!row) {
    std::string name = label && !label->empty() ? *label : root;
    db.execute(
        "INSERT INTO sources (source_type, name, label, root_path, mode, created_at, total_files) "
        "VALUES (?, ?, ?, ?, ?, datetime('now'), 0)",
        {kind, name, label, root, mode});
  } else {
    if ((*row)["mode"].as_text() != mode)
      db.execute("UPDATE sources SET mode = ? WHERE id = ?", {mode, (*row)["id"]});
    if (label && !label->empty() && (*row)["label"].as_text() != *label)
      db.execute("UPDATE sources SET label = ? WHERE id = ?", {*label, (*row)["id"]});
  }
  return *db.fetchone(select, {kind, root});
}

db::Row resolve_library(db::Database& db, const std::optional<std::string>& slug) {
  if (slug && !slug->empty()) {
    if (auto row = db.fetchone("SELECT * FROM libraries WHERE slug = ?", {*slug})) return *row;
    throw LibraryError("Library not found: " + *slug);
  }
  if (auto row = db.fetchone("SELECT * FROM libraries WHERE is_default = 1 ORDER BY id LIMIT 1"))
    return *row;
  if (auto row = db.fetchone("SELECT * FROM libraries ORDER BY id LIMIT 1")) return *row;
  throw LibraryError("No libraries are configured. Add a library first.");
}

void settle_interrupted_moves(db::Database& db) {
  db.executescript(
      "CREATE TABLE IF NOT EXISTS import_moves (dest TEXT PRIMARY KEY, origin TEXT NOT NULL, "
      "hash TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')))");
  for (const auto& e : db.fetchall("SELECT dest, origin, hash FROM import_moves")) {
    auto dest = path_from_utf8(e.get("dest").as_text());
    auto origin = path_from_utf8(e.get("origin").as_text());
    auto hash = e.get("hash").as_text();
    bool settled = true;
    std::error_code ec;
    if (!db.fetchone("SELECT 1 FROM media WHERE hash = ?", {hash}) &&
        fs::is_regular_file(fs::symlink_status(dest, ec))) {
      std::string now;
      try {
        now = indexer::file_hash(dest);
      } catch (const std::exception& ex) {
        log(TAG, "Could not read " + path_utf8(dest) + ": " + describe_exception(ex));
        continue;
      }
      if (now == hash) {
        // Back where it came from, as if the move had never begun: the import that follows
        // files it with a row. A source folder that is not there now (a card taken out) keeps
        // the entry for a later run.
        std::error_code oec;
        if (!fs::is_directory(origin.parent_path(), oec) || fs::exists(origin, oec)) {
          settled = false;
        } else {
          try {
            move_file(dest, origin);
            log(TAG, "Put " + path_utf8(dest) + ", moved in by an interrupted import, back at " +
                         path_utf8(origin));
          } catch (const std::exception& ex) {
            log(TAG, "Could not put " + path_utf8(dest) + " back at " + path_utf8(origin) + ": " +
                         describe_exception(ex));
            settled = false;
          }
        }
      }
    }
    if (settled) db.execute("DELETE FROM import_moves WHERE dest = ?", {e.get("dest")});
  }
}

ImportResult import_source_with_db(db::Database& db, const db::Row& source,
                                   const std::optional<db::Row>& library, const fs::path& master,
                                   const fs::path& src_root, bool do_move, bool dry_run,
                                   const ProgressCallback& on_progress,
                                   const CancelFlag& cancel_flag,
                                   const SourceFileCallback& on_source_file, bool skip_deleted,
                                   int workers) {
  // A dry run writes nothing and may look while another run works; a real run holds the
  // archive's job lock to its end.
  std::optional<ArchiveLock> archive_lock;
  if (!dry_run) archive_lock.emplace(db);
  // 1. Where things go.
  fs::path root = master;
  fs::path thumbs;
  if (library) {
    if (auto r = db::library_root_from_row(db, *library)) root = resolve_path(*r);
    thumbs = root / db::THUMBS_FOLDER;
  } else {
    thumbs = orvane_home() / "thumbs";
  }
  // A dry run leaves the library as it found it: nothing would use the folder, and the leftovers
  // of a killed run are for a real run to clear.
  if (!dry_run) {
    fs::create_directories(thumbs);
    remove_stale_import_leftovers(root);
    settle_interrupted_moves(db);
  }

  // 2. The work order: loose files, folders that could not be read, then every zip's members.
  SourcePlan plan;
  if (is_zip(src_root)) {
    plan.zips.push_back(ZipPlan{src_root, {}, std::nullopt});
  } else {
    plan = walk_source(src_root);
  }
  std::vector<Entry> work;
  for (const auto& f : plan.loose) work.push_back(Entry{Entry::loose, f, 0, 0, ""});
  for (const auto& d : plan.unreadable_dirs)
    work.push_back(Entry{Entry::bad_dir, d, 0, 0, "Cannot read folder " + path_text(d)});
  for (size_t z = 0; z < plan.zips.size(); ++z) {
    auto& zp = plan.zips[z];
    try {
      zp.members = zip_media_members(zp.path);
      for (size_t m = 0; m < zp.members.size(); ++m)
        work.push_back(Entry{Entry::member, zp.path, z, m, ""});
    } catch (const std::exception& e) {
      zp.error = describe_exception(e);
      work.push_back(Entry{Entry::bad_zip, zp.path, z, 0, *zp.error});
    }
  }

  ImportResult result;
  result.total = static_cast<int64_t>(work.size());
  result.source_id = source.get("id").opt_int();

  const int threads = import_worker_count(workers);
  ImageLibraryThreads image_threads;
  ByteBudget budget(detail::in_flight_bytes_for_testing ? detail::in_flight_bytes_for_testing
                                                        : IN_FLIGHT_BYTES);
  DestinationFolders folders;
  ReadBuffers buffers;
  PrepareContext ctx;
  ctx.db = &db;
  ctx.skip_deleted = skip_deleted;
  ctx.dry_run = dry_run;
  ctx.copy_ahead = !dry_run && !do_move;
  ctx.root = root;
  ctx.master = master;
  ctx.budget = &budget;
  // Many workers wait for their own copies to reach the disk; with one, the ordered step does, a
  // few items later, beside the worker.
  ctx.flush_copies = threads > 1;
  ctx.folders = &folders;
  ctx.buffers = &buffers;

  // Zip members are worked on here, one at a time, after every loose file is done.
  PrepareContext member_ctx = ctx;
  member_ctx.budget = nullptr;

  Importer importer(db, source, library, master, root, thumbs, do_move, dry_run, on_source_file,
                    skip_deleted, ctx);
  ZipUnpacker unpacker(root);
  int64_t processed = 0;
  try {
    ReadAhead ahead(threads, ctx, folders, plan.zips, budget);
    for (size_t i = 0; i < work.size(); ++i) {
      if (cancel_flag && cancel_flag()) break;
      ahead.fill(i, work, src_root);
      const Entry& entry = work[i];
      PreparedFile prepared;
      switch (entry.kind) {
        case Entry::loose:
          prepared = ahead.take(i);
          break;
        case Entry::member: {
          const ZipMember& member = plan.zips[entry.zip].members[entry.member_index];
          if (ahead.started(i)) {
            prepared = ahead.take(i);
            finish_member(prepared, [&](const std::string& bytes) {
              return unpacker.produce(entry.path, member, &bytes);
            });
          } else {
            prepared = prepare_file(unpacker.produce(entry.path, member), member_ctx);
          }
          break;
        }
        case Entry::bad_zip:
        case Entry::bad_dir:
          prepared.item.file = entry.path;
          prepared.item.name = path_text(entry.path.filename());
          prepared.item.origin_path = path_text(entry.path);
          prepared.item.error = entry.error;
          break;
      }
      importer.apply(prepared);
      if (prepared.item.from_zip && !prepared.item.file.empty()) {
        std::error_code ec;
        fs::remove(prepared.item.file, ec);
      }
      ++processed;
      if (on_progress) on_progress(processed, result.total, prepared.item.name, importer.counters);
    }
    ahead.close();  // waits for the workers and clears away what they made for items not reached
    unpacker.close();
  } catch (...) {
    // Rows of copies already in place are worth keeping even when the run cannot go on.
    try {
      importer.commit();
    } catch (const std::exception& e) {
      log(TAG, "Could not record the files already placed: " + describe_exception(e));
    }
    throw;
  }

  importer.commit();
  if (!dry_run && result.source_id) {
    db.execute(
        "UPDATE sources SET last_scan_at = datetime('now'), total_files = COALESCE(total_files, 0) "
        "+ ? WHERE id = ?",
        {importer.counters.imported, *result.source_id});
  }
  result.imported = importer.counters.imported;
  result.skipped_dup = importer.counters.skipped_dup;
  result.skipped_deleted = importer.counters.skipped_deleted;
  result.errors = importer.counters.errors;
  return result;
}

}  // namespace orvane::organizer
