// Browsing on a large archive: the listing endpoints answered over loopback by the real
// application, against the same SQL run directly through the SQLite C API on the same file in this
// process. Each figure is the median of repeated calls after a warm-up.
//
//   listing_bench [--items N] [--keep DIR] [--runs N]
//
// The archive (N items, default 1,000,000, in two libraries over 25 years, one year holding
// 60,000) is generated with bulk inserts in one transaction. With --keep it is written to DIR and
// reused by later runs.
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "base/crypto.h"
#include "db/database.h"
#include "db/paths.h"
#include "organizer/listings.h"

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// These figures shape both the generated archive and the verdicts. Years run from 2000 to 2024,
// and BIG_YEAR lies inside that range with a fixed count of its own. A case misses its goal when
// its HTTP median exceeds MAX_RATIO times the C API median or, if it is capped, when it exceeds
// CAP_MS. The result table and the closing line spell these limits out as text, so a new limit has
// to be entered there too.
constexpr int FIRST_YEAR = 2000;
constexpr int YEARS = 25;
constexpr int BIG_YEAR = 2019;
constexpr int64_t BIG_YEAR_ITEMS = 60000;
constexpr double CAP_MS = 50.0;
constexpr double MAX_RATIO = 2.0;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its argument by value so that sorting leaves the caller's samples in run order. It needs
// at least one sample. An even count averages the two middle values: 1, 3, 5 and 9 give 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Accepts the three SQLite results that mean success, so prepare, exec and step calls can all pass
// through it. Anything else ends the whole process with status 1, because a figure taken after a
// failed statement would mean nothing.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) {
  check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

// ---- Archive generation ---------------------------------------------------------------------

void generate(const stdfs::path& db_path, int64_t items) {
  {
    // Schema, migrations and the two libraries, exactly as the program makes them.
    orvane::db::ScopedDatabase db(db_path);
  }
  // The block above has closed the program's own connection by now, so the bulk load works through
  // a single plain connection.
  sqlite3* db = nullptr;
  check(sqlite3_open(db_path.c_str(), &db), db, "open");
  exec(db, "PRAGMA journal_mode=WAL");
  // With synchronous off SQLite doesn't wait for the disk, so a power cut during the load can
  // corrupt the file. The negative cache size on the next line is in KiB, about 1 GB, which keeps
  // index pages in memory while rows arrive in random date order.
  exec(db, "PRAGMA synchronous=OFF");
  exec(db, "PRAGMA cache_size=-1000000");
  exec(db, "BEGIN");
  // The 18 placeholders are filled strictly from left to right by the k++ binds in the loop, so a
  // column added or moved here needs its bind at the same position there. The insert sets neither
  // year nor day_of_year, although the baseline queries filter on both.
  const char* sql =
      "INSERT INTO media (id, hash, path, filename, source_type, media_type, mime_type, format, "
      "file_size, width, "
      "height, orientation, dominant_color, taken_at, date_source, camera_make, camera_model, "
      "has_thumb_s, "
      "file_mtime, date_precision, date_confidence, date_reason, source_folder, origin_source_id, "
      "origin_path, "
      "deleted_at, library_id, rel_path, updated_at) VALUES (?, ?, ?, ?, 'local', ?, ?, ?, ?, ?, "
      "?, 1, ?, ?, ?, "
      "'Canon', 'EOS R6', 1, 1700000000.0, 'day', 'certain', 'EXIF DateTimeOriginal', ?, 1, ?, ?, "
      "?, ?, "
      "'2024-01-01 00:00:00')";
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare insert");
  // The fixed seed makes the archive repeatable. The draws below form one sequence, so adding,
  // removing or reordering one changes the values of all later rows.
  std::mt19937_64 rng(20240301);
  // Picks an item for the big year whenever the scaled integer quotient steps up between i and i +
  // 1. Over the whole range it rises from 0 to 60,000 in steps of at most one, which gives exactly
  // that many items. With 1,000,000 items the first is i = 16, where 0.96 rounds down to 0 and
  // 1.02 to 1. Archives smaller than BIG_YEAR_ITEMS have no item in that year.
  auto year_of = [&](int64_t i) -> int {
    // The big year's items are spread evenly through the id range, like every other year's.
    if (items >= BIG_YEAR_ITEMS &&
        (i * BIG_YEAR_ITEMS) / items != ((i + 1) * BIG_YEAR_ITEMS) / items)
      return BIG_YEAR;
    // Draws from one year fewer than the range and then closes the gap: 2000 to 2018 stay as they
    // are, while 2019 to 2023 become 2020 to 2024. The big year therefore can't gain items by
    // chance.
    int y = FIRST_YEAR + static_cast<int>(rng() % (YEARS - 1));
    return y >= BIG_YEAR ? y + 1 : y;
  };
  char buf[256], hash[40], color[8];
  for (int64_t i = 0; i < items; ++i) {
    int64_t id = i + 1;
    int year = year_of(i);
    int doy = static_cast<int>(rng() % 365);
    std::tm tm{};
    tm.tm_year = year - 1900;
    // The month stays at January and the day runs from 1 to 365, which is out of range for most
    // dates until timegm normalises it. Day 60 becomes 1 March in a common year and 29 February in
    // a leap year. strftime further down relies on the corrected fields, so the timegm call is
    // needed even though its result is dropped.
    tm.tm_mday = 1 + doy;
    tm.tm_hour = static_cast<int>(rng() % 24);
    tm.tm_min = static_cast<int>(rng() % 60);
    tm.tm_sec = static_cast<int>(rng() % 60);
    timegm(&tm);
    bool video = rng() % 10 == 0;
    // The big year holds exactly its count of live dated items.
    bool undated = year != BIG_YEAR && rng() % 100 == 0;
    // The year test comes first, so a big-year item makes no draw here. Other items are trashed
    // about once in 200, independently of being undated.
    bool trashed = year != BIG_YEAR && rng() % 200 == 0;
    int lib = rng() % 10 < 7 ? 1 : 2;
    // Two 64-bit draws, each padded to 16 digits, give 32 hex characters and fit the 40-byte
    // buffer with the terminator. The colour below fills its 8 bytes exactly: the hash sign, six
    // digits and the terminator.
    std::snprintf(hash, sizeof hash, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    std::snprintf(color, sizeof color, "#%06x", static_cast<unsigned>(rng() % 0xFFFFFF));
    const char* ext = video ? "mp4" : "jpg";
    std::string filename = (video ? "VID_" : "IMG_") + std::to_string(id) + "." + ext;
    std::string rel =
        std::string(video ? "Videos/" : "Photos/") + std::to_string(year) + "/" + filename;
    int k = 1;
    sqlite3_bind_int64(st, k++, id);
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed for buffers and strings that
    // are overwritten or destroyed with each pass of the loop. SQLITE_STATIC is used where the
    // text is a literal that outlives the statement.
    sqlite3_bind_text(st, k++, hash, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, filename.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, video ? "video" : "photo", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, k++, video ? "video/mp4" : "image/jpeg", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, k++, ext, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, k++, static_cast<int64_t>(500000 + rng() % 8000000));
    sqlite3_bind_int(st, k++, video ? 1920 : 4000);
    sqlite3_bind_int(st, k++, video ? 1080 : 3000);
    sqlite3_bind_text(st, k++, color, -1, SQLITE_TRANSIENT);
    // An undated item gets a null taken_at and the date source "none", yet its path and source
    // folder still carry the year drawn for it. The dated listings leave it out through their
    // taken_at IS NOT NULL condition.
    if (undated) {
      sqlite3_bind_null(st, k++);
    } else {
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      sqlite3_bind_text(st, k++, buf, -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(st, k++, undated ? "none" : "exif", -1, SQLITE_STATIC);
    std::string folder = "DCIM " + std::to_string(year);
    sqlite3_bind_text(st, k++, folder.c_str(), -1, SQLITE_TRANSIENT);
    std::string origin = "/media/card/" + folder + "/" + filename;
    sqlite3_bind_text(st, k++, origin.c_str(), -1, SQLITE_TRANSIENT);
    if (trashed)
      sqlite3_bind_text(st, k++, "2024-05-01 10:00:00", -1, SQLITE_STATIC);
    else
      sqlite3_bind_null(st, k++);
    sqlite3_bind_int(st, k++, lib);
    sqlite3_bind_text(st, k++, rel.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(st), db, "insert");
    // The reset makes the prepared statement ready for the next row. Old bindings survive it,
    // which does no harm because each pass binds all the placeholders again, nulls included.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  // Moves the write-ahead log into the main file and empties it. Without this the size that main
  // prints could miss data still held in the log, and the first reads would have to go through it.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// ---- The same SQL through the C API ---------------------------------------------------------

// Runs one statement to the end, touching every column of every row as a reader would.
int64_t run_sql(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) {
  // Parameters are bound by position and as text, including years, library ids and limits, so
  // their order in the vector must follow the question marks in the statement.
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, sql.c_str());
  for (size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  int64_t rows = 0, sink = 0;
  int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < n; ++c) {
      // Text is read for its length and everything else as an integer, with a null counting as 0.
      // SQLite has to fetch each value for this, so the timing covers reading the columns as well
      // as finding the rows.
      if (sqlite3_column_type(st, c) == SQLITE_TEXT)
        sink += sqlite3_column_bytes(st, c);
      else
        sink += sqlite3_column_int64(st, c);
    }
  }
  sqlite3_finalize(st);
  // The result depends on sink so that the compiler can't treat the column reads as dead work. The
  // callers in this benchmark ignore the returned number.
  return rows + (sink == -1 ? 1 : 0);
}

// Returns the first column of the first row, or 0 when there is no row or the value is null. An
// empty media table thus gives 0 for both its lowest and highest id.
int64_t scalar(sqlite3* db, const std::string& sql, const std::vector<std::string>& params = {}) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, sql.c_str());
  for (size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

const std::string TIMELINE_COLS =
    "id, filename, taken_at, media_type, event_name, location, width, height, dominant_color, "
    "date_source, hash, "
    "has_thumb_s, library_id, rotation";

// Runs the three statements behind one timeline page: the rows, the years that have items, and the
// total. An empty library or cursor leaves out its condition.
void baseline_timeline(sqlite3* db, const std::string& lib, const std::string& cursor) {
  std::string where = "deleted_at IS NULL AND taken_at IS NOT NULL";
  std::vector<std::string> p;
  if (!lib.empty()) where += " AND library_id = ?", p.push_back(lib);
  // The page query needs extra parameters, so it works on a copy. The original list holds only the
  // library and is reused by the two count queries, whose text has no other placeholder.
  std::vector<std::string> page = p;
  std::string w = where;
  // The comparison is between strings, so day 31 works as an upper bound for shorter months too:
  // cursor 2012-06 becomes 2012-06-31T23:59:59, which sorts after all of June and before July.
  if (!cursor.empty()) w += " AND taken_at <= ?", page.push_back(cursor + "-31T23:59:59");
  page.push_back("200");
  run_sql(db,
          "SELECT " + TIMELINE_COLS + " FROM media WHERE " + w + " ORDER BY taken_at DESC LIMIT ?",
          page);
  std::string lw = lib.empty() ? "" : " AND library_id = ?";
  run_sql(db,
          "SELECT year, SUM(n) FROM media_year_counts WHERE year >= 0" + lw +
              " GROUP BY year HAVING SUM(n) > 0 ORDER BY year",
          p);
  // The condition "WHERE 1" lets the library clause, which begins with AND, be appended unchanged.
  // Unlike the query before it, this total also takes in rows with a negative year.
  run_sql(db, "SELECT IFNULL(SUM(n), 0) FROM media_year_counts WHERE 1" + lw, p);
}

// Reads the yearly counts first, then fetches the date range and a random cover photo for each
// year. The photo count from the first step decides how the cover is drawn. The generator is the
// caller's, so repeated calls draw different covers.
void baseline_year_index(sqlite3* db, const std::string& lib, std::mt19937_64& rng) {
  std::string lw = lib.empty() ? "" : " AND library_id = ?";
  std::vector<std::string> p;
  if (!lib.empty()) p.push_back(lib);
  sqlite3_stmt* st = nullptr;
  std::string sql =
      "SELECT year, SUM(n), SUM(CASE WHEN media_type = 'photo' THEN n ELSE 0 END), "
      "SUM(CASE WHEN media_type = 'video' THEN n ELSE 0 END) FROM media_year_counts WHERE year >= "
      "0" +
      lw + " GROUP BY year HAVING SUM(n) > 0 ORDER BY year DESC";
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), db, "years");
  if (!lib.empty()) sqlite3_bind_text(st, 1, lib.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::pair<int64_t, int64_t>> years;  // (year, photos)
  while (sqlite3_step(st) == SQLITE_ROW)
    years.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 2));
  sqlite3_finalize(st);
  int64_t lo = scalar(db, "SELECT (SELECT MIN(id) FROM media)"),
          hi = scalar(db, "SELECT (SELECT MAX(id) FROM media)");
  // The width of the id range, gaps included. It is at least 1 even for an empty table, where both
  // ends are 0.
  int64_t span = hi - lo + 1;
  for (auto [y, photos] : years) {
    std::vector<std::string> yp{std::to_string(y)};
    if (!lib.empty()) yp.push_back(lib);
    // Two statements instead of one because SQLite can answer a lone MIN or MAX from one end of a
    // suitable index, whereas a query asking for both has to walk the rows.
    run_sql(db, "SELECT MIN(taken_at) FROM media WHERE deleted_at IS NULL AND year = ?" + lw, yp);
    run_sql(db, "SELECT MAX(taken_at) FROM media WHERE deleted_at IS NULL AND year = ?" + lw, yp);
    // The cover, drawn as the endpoint draws it: random ids until one is a live photo of the
    // year, or for a small year the photo at a random position.
    std::string filter = " AND deleted_at IS NULL AND year = ? AND media_type = 'photo'" + lw;
    bool hit = false;
    // Random probing needs about span / photos lookups, while an offset query steps over photos /
    // 2 rows on average. Probing is the cheaper of the two when photos squared is at least 2 *
    // span. With a span of 1,000,000 that starts at 1,415 photos. A year without photos fails the
    // test, which also keeps the division below from dividing by zero.
    if (photos * photos >= 2 * span) {
      // Allows about eight times the expected number of probes, so a miss is rare. For 54,000
      // photos in 1,000,000 ids this gives 149 tries; for 1,415 photos it would give 5,654 and is
      // held at 4,096.
      int64_t tries = std::min<int64_t>(4096, 8 * span / photos + 1);
      sqlite3_stmt* ps = nullptr;
      check(sqlite3_prepare_v2(
                db, ("SELECT id, dominant_color FROM media WHERE id = ?" + filter).c_str(), -1, &ps,
                nullptr),
            db, "probe");
      for (int64_t i = 0; i < tries && !hit; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the binds.
        sqlite3_reset(ps);
        sqlite3_bind_int64(ps, 1, lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(span)));
        sqlite3_bind_int64(ps, 2, y);
        if (!lib.empty()) sqlite3_bind_text(ps, 3, lib.c_str(), -1, SQLITE_TRANSIENT);
        hit = sqlite3_step(ps) == SQLITE_ROW;
      }
      sqlite3_finalize(ps);
    }
    // Taken by small years and by large ones whose probes all missed. The offset lies between 0
    // and photos - 1, and it is appended last because its placeholder follows those of the year
    // and the library.
    if (!hit && photos > 0) {
      auto op = yp;
      op.push_back(std::to_string(static_cast<int64_t>(rng() % static_cast<uint64_t>(photos))));
      run_sql(db, "SELECT id, dominant_color FROM media WHERE 1" + filter + " LIMIT 1 OFFSET ?",
              op);
    }
  }
}

void baseline_year(sqlite3* db, int year, const std::string& lib) {
  std::vector<std::string> p{std::to_string(year)};
  std::string lw;
  if (!lib.empty()) lw = " AND library_id = ?", p.push_back(lib);
  run_sql(db,
          "SELECT id, filename, taken_at, media_type, event_name, width, height, dominant_color, "
          "date_source, hash, "
          "has_thumb_s, library_id, rotation FROM media WHERE deleted_at IS NULL AND taken_at IS "
          "NOT NULL AND year = ?" +
              lw + " ORDER BY taken_at",
          p);
}

// Matches a window of three day numbers, so day 60 covers 59 to 61, in years before the given one.
// INDEXED BY makes SQLite reject the statement if that index is missing or can't be used, and
// run_sql then ends the benchmark instead of timing a slower plan.
void baseline_memories(sqlite3* db, int day, int year, const std::string& lib) {
  std::vector<std::string> p{std::to_string(day - 1), std::to_string(day + 1),
                             std::to_string(year)};
  std::string lw;
  if (!lib.empty()) lw = " AND library_id = ?", p.push_back(lib);
  run_sql(
      db,
      "SELECT id, filename, taken_at, media_type, event_name, width, height, dominant_color, "
      "hash, has_thumb_s, year, library_id FROM media INDEXED BY idx_media_on_this_day WHERE "
      "deleted_at IS NULL AND taken_at IS NOT NULL AND day_of_year BETWEEN ? AND ? AND year < ?" +
          lw + " ORDER BY year DESC, taken_at DESC",
      p);
}

void baseline_all(sqlite3* db) {
  run_sql(db,
          "SELECT id, filename, taken_at, media_type, event_name, location, dominant_color, "
          "has_thumb_s, library_id, "
          "rotation FROM media WHERE deleted_at IS NULL AND taken_at IS NOT NULL ORDER BY taken_at "
          "DESC, id DESC",
          {});
}

// The totals scan the live rows of media, while the list of years comes from the much smaller
// count table.
void baseline_stats(sqlite3* db) {
  run_sql(db,
          "SELECT COUNT(*), SUM(media_type = 'photo'), SUM(media_type = 'video'), "
          "COALESCE(SUM(file_size), 0) FROM media WHERE deleted_at IS NULL",
          {});
  run_sql(db,
          "SELECT year FROM media_year_counts WHERE year >= 0 GROUP BY year HAVING SUM(n) > 0 "
          "ORDER BY year",
          {});
}

// Resident and peak resident memory of this process, KiB, from /proc/self/status.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long v = 0;
  // The field is passed with its colon, as in "VmRSS:". Skipping one more character steps over the
  // tab, and atol then ignores padding and stops at the unit. A missing field or an unreadable
  // file gives 0.
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) v = std::atol(line + n + 1);
  std::fclose(f);
  return v;
}

// Starts a new peak: the kernel sets the peak back to the current resident size.
void reset_peak() {
  // If the file can't be opened nothing happens, and the peak read later still includes earlier
  // cases.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t items = 1000000;
  int runs = 20;
  std::optional<stdfs::path> keep;
  // An option given last without its value matches no branch and ends with the usage text and
  // status 2, as does an unknown option.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--items" && i + 1 < argc)
      items = std::stoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::stoi(argv[++i]);
    else if (a == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--items N] [--keep DIR] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  stdfs::path base =
      keep ? *keep
           : stdfs::temp_directory_path() / ("orvane-listing-bench-" + orvane::random_hex(4));
  stdfs::path master = base / "Master library";
  stdfs::path db_path = master / ".orvane" / "orvane.db";
  // A database already present under the --keep directory is taken as it is, so --items has no
  // effect on such a run.
  bool reuse = keep && stdfs::exists(db_path);
  if (!reuse) {
    stdfs::create_directories(base);
    // Has to come before generate, which opens the database inside this directory.
    orvane::db::init_orvane(master);
    auto t0 = Clock::now();
    generate(db_path, items);
    std::printf("generated %lld items in %.1f s (%.0f MiB)\n", static_cast<long long>(items),
                ms_since(t0) / 1000, static_cast<double>(stdfs::file_size(db_path)) / 1048576.0);
  }

  auto t0 = Clock::now();
  auto app = orvane::api::create_app(db_path);
  std::printf("application built in %.0f ms\n", ms_since(t0));
  // Port 0 lets the system choose a free port, and bind returns the one it chose. serve blocks, so
  // it gets its own thread while this one acts as the client.
  int port = app->bind("127.0.0.1", 0);
  std::thread server([&] { app->serve(); });
  httplib::Client client("127.0.0.1", port);
  // Keeping one connection open leaves the cost of connecting out of the repeated timings.
  client.set_keep_alive(true);
  client.set_read_timeout(600, 0);

  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw,
        "open baseline");
  // The same page cache as the application's connection.
  exec(raw, "PRAGMA cache_size=-65536");
  // Used only for the baseline's cover draws. The fixed seed makes their sequence repeat from one
  // benchmark run to the next.
  std::mt19937_64 rng(7);

  // The path serves both as the request and as the key into the map of direct calls. With capped
  // false only the ratio is judged, and runs of 0 means the command-line count applies.
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> baseline;
    bool capped = true;
    int runs = 0;
  };
  // The listing functions called in this process, without HTTP: shows what the server adds.
  namespace org = orvane::organizer;
  auto& adb = app->db();
  std::shared_ptr<orvane::db::Database> sdb(app->context().db);
  // Keys must equal the case paths character for character, query string included. A case without
  // an entry is still measured over HTTP and through SQL, and its row simply shows no in-process
  // figure. The library numbers here match those the baselines use: 1 for personal and 2 for
  // family.
  std::map<std::string, std::function<void()>> direct = {
      {"/api/timeline", [&] { org::timeline_page_json(adb, std::nullopt, 200, std::nullopt); }},
      {"/api/timeline?cursor=2012-06",
       [&] { org::timeline_page_json(adb, std::string("2012-06"), 200, std::nullopt); }},
      {"/api/timeline?library=personal",
       [&] { org::timeline_page_json(adb, std::nullopt, 200, 1); }},
      {"/api/timeline/year-index", [&] { org::year_index(adb, std::nullopt); }},
      {"/api/timeline/year-index?library=family", [&] { org::year_index(adb, 2); }},
      {"/api/memories?date=2025-03-01",
       [&] {
         org::memories_json(adb, {2025, 3, 1}, std::nullopt);
       }},
      {"/api/memories?date=2025-03-01&library=personal",
       [&] {
         org::memories_json(adb, {2025, 3, 1}, 1);
       }},
  };
  int big = BIG_YEAR;
  // 1 March: day numbers 59-61 of common years and 60-62 of leap years.
  std::vector<Case> cases = {
      {"timeline, first page", "/api/timeline", [&] { baseline_timeline(raw, "", ""); }},
      {"timeline, cursor page mid-archive", "/api/timeline?cursor=2012-06",
       [&] { baseline_timeline(raw, "", "2012-06"); }},
      {"timeline, first page, one library", "/api/timeline?library=personal",
       [&] { baseline_timeline(raw, "1", ""); }},
      {"year-index", "/api/timeline/year-index", [&] { baseline_year_index(raw, "", rng); }},
      {"year-index, one library", "/api/timeline/year-index?library=family",
       [&] { baseline_year_index(raw, "2", rng); }},
      {"year/" + std::to_string(big) + " (60,000 items)",
       "/api/timeline/year/" + std::to_string(big), [&] { baseline_year(raw, big, ""); }, false},
      {"memories 2025-03-01", "/api/memories?date=2025-03-01",
       [&] { baseline_memories(raw, 60, 2025, ""); }},
      {"memories 2025-03-01, one library", "/api/memories?date=2025-03-01&library=personal",
       [&] { baseline_memories(raw, 60, 2025, "1"); }},
      {"stats", "/api/stats", [&] { baseline_stats(raw); }, false},
      {"timeline/all", "/api/timeline/all", [&] { baseline_all(raw); }, false, std::min(runs, 5)},
  };

  std::printf("\n%-38s %9s %10s %10s %10s %7s  %s\n", "endpoint", "answer", "HTTP ms", "C API ms",
              "ratio", "cap", "verdict");
  bool all_ok = true;
  for (auto& c : cases) {
    int n = c.runs ? c.runs : runs;
    size_t bytes = 0;
    // The peak is reset before the warm-up and compared with the resident size read on the next
    // line. Both have to precede the calls, or their memory would already be part of the starting
    // point.
    reset_peak();
    long rss_before = status_kib("VmRSS:");
    auto call = [&] {
      // Cleared for each call, so the printed size is that of one answer and not the sum over all
      // runs.
      bytes = 0;
      // The body is counted, not kept, so the process holds only the server's copy.
      auto res = client.Get(c.path.c_str(), [&](const char*, size_t len) {
        bytes += len;
        return true;
      });
      if (!res || res->status != 200) {
        std::fprintf(stderr, "%s failed\n", c.path.c_str());
        std::exit(1);
      }
    };
    // Two untimed rounds of both sides fill the page caches and open the HTTP connection before
    // any figure is kept.
    for (int w = 0; w < 2; ++w) call(), c.baseline();
    std::vector<double> http, api, inproc;
    // The variants take turns within each round, so a slow spell of the machine affects them alike
    // instead of distorting one side of the ratio.
    for (int i = 0; i < n; ++i) {
      if (direct.count(c.path)) {
        auto t = Clock::now();
        direct[c.path]();
        inproc.push_back(ms_since(t));
      }
      auto t = Clock::now();
      call();
      http.push_back(ms_since(t));
      t = Clock::now();
      c.baseline();
      api.push_back(ms_since(t));
    }
    double h = median(http), b = median(api), ratio = h / b;
    // A capped case has to meet both limits: 60 ms against a baseline of 40 ms has a ratio of 1.5
    // but still misses the 50 ms cap, while an uncapped case with the same times passes.
    bool ok = ratio <= MAX_RATIO && (!c.capped || h <= CAP_MS);
    all_ok = all_ok && ok;
    char size[32];
    std::snprintf(size, sizeof size, bytes >= 1048576 ? "%.1f MiB" : "%.0f KiB",
                  bytes >= 1048576 ? static_cast<double>(bytes) / 1048576.0
                                   : static_cast<double>(bytes) / 1024.0);
    std::printf(
        "%-38s %9s %10.2f %10.2f %9.2fx %7s  %-6s %s\n", c.name.c_str(), size, h, b, ratio,
        c.capped ? "50 ms" : "none", ok ? "ok" : "MISSED",
        inproc.empty()
            ? ""
            : ("(in process " + std::to_string(median(inproc)).substr(0, 5) + " ms)").c_str());
    // Compares the highest resident size since the reset with the size before the calls. The
    // baseline runs in the same process, so its memory counts as well.
    long grew = status_kib("VmHWM:") - rss_before;
    if (!c.capped)
      std::printf("%-38s peak memory over the calls: +%.1f MiB for a %.1f MiB answer\n", "",
                  static_cast<double>(grew) / 1024.0, static_cast<double>(bytes) / 1048576.0);
  }
  sqlite3_close(raw);
  // Stopping the application lets serve return, which the join on the next line waits for. The
  // thread has to be joined before it goes out of scope, or the program would be terminated.
  app->stop();
  server.join();
  if (!keep) stdfs::remove_all(base);
  std::printf("\n%s\n", all_ok ? "all within 2x of the C API and the caps" : "some goals missed");
  // The exit status carries the verdict for scripts: 0 when all goals were met and 1 when one was
  // missed.
  return all_ok ? 0 : 1;
}
