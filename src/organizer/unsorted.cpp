#include "organizer/unsorted.h"

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/strings.h"
#include "indexer/date_resolver.h"
#include "indexer/pcre_regex.h"
#include "organizer/libraries.h"
#include "organizer/listings.h"
#include "organizer/mover.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* LAJITTELEMATON = "lajittelematon";

const indexer::PcreRegex& year_re() {
  static const indexer::PcreRegex re("(?<!\\d)(19|20)\\d{2}(?!\\d)");
  return re;
}

const indexer::PcreRegex& year_month_re() {
  static const indexer::PcreRegex re("(?<!\\d)((19|20)\\d{2})[-_](\\d{1,2})(?!\\d)");
  return re;
}

std::string trim_event(std::string_view s) {
  auto is_trim = [](char c) { return c == ' ' || c == '-' || c == '_'; };
  size_t b = 0, e = s.size();
  while (b < e && is_trim(s[b])) ++b;
  while (e > b && is_trim(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

const char* const CANDIDATE_COLUMNS =
    "id, path, filename, media_type, taken_at, date_source, date_confidence, date_reason, "
    "date_conflicts, event_name, width, height, dominant_color, hash, has_thumb_s, year";

struct Candidate {
  db::Row row;
  std::string folder;
  Triage triage;
};

// Every candidate that needs review, in path order.
std::vector<Candidate> read_candidates(db::Database& db,
                                       const std::optional<std::string>& library) {
  std::string sql = std::string("SELECT ") + CANDIDATE_COLUMNS +
                    " FROM media WHERE IFNULL(reviewed, 0) = 0 AND deleted_at IS NULL";
  db::Params params;
  if (auto lib = library_filter(db, library)) {
    sql += " AND library_id = ?";
    params.push_back(*lib);
  }
  sql += " ORDER BY path";
  int current_year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(indexer::local_now()))
          .year());
  std::map<std::string, std::optional<int>> folder_years;
  std::vector<Candidate> out;
  db.for_each(sql, params, [&](const db::Row& row) {
    std::string folder = item_folder(row.get("path").as_text());
    auto it = folder_years.find(folder);
    if (it == folder_years.end())
      it = folder_years.emplace(folder, folder_suggestion(folder).year).first;
    if (auto t = classify(row, folder, it->second, current_year))
      out.push_back(Candidate{row, folder, *t});
    return true;
  });
  return out;
}

ojson conflicts_list(const db::Value& v) {
  auto text = v.as_text();
  if (trim(text).empty()) return nullptr;
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return nullptr;
  return ojson::parse(parsed.dump());
}

ojson item_record(const db::Row& row) {
  ojson j;
  for (const char* k : {"id", "path", "filename", "media_type", "taken_at", "date_source",
                        "date_confidence", "date_reason"})
    j[k] = row.get(k).to_json();
  j["date_conflicts"] = conflicts_list(row.get("date_conflicts"));
  for (const char* k :
       {"event_name", "width", "height", "dominant_color", "hash", "has_thumb_s", "year"})
    j[k] = row.get(k).to_json();
  return j;
}

db::Row live_item(db::Database& db, int64_t id) {
  auto row = db.fetchone("SELECT * FROM media WHERE id = ? AND deleted_at IS NULL", {id});
  if (!row) throw UnsortedMediaNotFound("Media not found");
  return *row;
}

// The edit of one live row; a date that cannot exist is a bad request.
ojson apply_edit(db::Database& db, const db::Row& row, const MetadataEdit& edit, bool do_move) {
  int64_t id = row.get("id").as_int();
  try {
    if (do_move) {
      auto plan = plan_move(row, *edit.year, edit.month, edit.event_name, db);
      ojson result;
      auto run = [&] { result = apply_move(db, plan, edit.location, edit.write_exif).to_json(); };
      auto library = row.get("library_id").opt_int();
      std::error_code ec;
      bool stays = plan.src_abs.lexically_normal() == plan.dst_abs.lexically_normal() ||
                   fs::equivalent(plan.src_abs, plan.dst_abs, ec);
      if (library && !stays && fs::exists(plan.src_abs, ec)) {
        // The free name is chosen here so that the journal knows where the file goes.
        plan.dst_abs = resolve_collision(plan.dst_abs);
        auto slash = plan.dst_rel.rfind('/');
        std::string rel =
            (slash == std::string::npos ? std::string() : plan.dst_rel.substr(0, slash + 1)) +
            path_utf8(plan.dst_abs.filename());
        journalled_move(db, id, *library, plan.src_abs, plan.dst_abs, rel, run);
      } else {
        run();
      }
      ojson j;
      j["status"] = "moved";
      for (auto& [k, v] : result.items()) j[k] = v;
      return j;
    }
    auto result = update_metadata_in_place(db, id, edit.year, edit.month, edit.event_name,
                                           edit.location, edit.write_exif)
                      .to_json();
    ojson j;
    j["status"] = "updated";
    for (auto& [k, v] : result.items()) j[k] = v;
    return j;
  } catch (const ValueError& e) {
    throw UnsortedRequestError(e.what());
  }
}

}  // namespace

std::string item_folder(const std::string& path) {
  std::string p = replace_all(path, "\\", "/");
  auto pos = p.rfind('/');
  return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

FolderSuggestion folder_suggestion(const std::string& folder) {
  FolderSuggestion s;
  std::vector<std::string> events;
  for (const auto& part : split(folder, '/')) {
    if (part.empty() || iequals(part, LAJITTELEMATON)) continue;
    auto ym = year_month_re().find(part);
    if (ym.found) {
      int year = std::stoi(std::string(ym.group[1]));
      int month = std::stoi(std::string(ym.group[3]));
      if (year > 1900 && year < 2100 && month >= 1 && month <= 12) {
        if (!s.year) s.year = year;
        if (!s.month) s.month = month;
        size_t end = static_cast<size_t>(ym.group[0].data() - part.data()) + ym.group[0].size();
        std::string rest = trim_event(std::string_view(part).substr(end));
        if (!rest.empty()) events.push_back(rest);
        continue;
      }
    }
    auto y = year_re().find(part);
    if (y.found && y.group[0].size() == part.size()) {
      int year = std::stoi(part);
      if (year > 1900 && year < 2100) {
        if (!s.year) s.year = year;
        continue;
      }
    }
    events.push_back(part);
  }
  if (!events.empty()) s.event_name = join(events, " / ");
  return s;
}

std::optional<Triage> classify(const db::Row& row, const std::string& folder,
                               std::optional<int> folder_year, int current_year) {
  auto weak = [](const char* r) { return Triage{r, "weak"}; };
  auto mismatch = [](const char* r) { return Triage{r, "mismatch"}; };
  if (row.get("taken_at").is_null()) return weak("no_date");
  std::string confidence = row.get("date_confidence").as_text();
  if (confidence.empty()) confidence = "uncertain";
  if (confidence == "unknown") return weak("no_date");
  if (auto year = row.get("year").opt_int()) {
    if (*year > current_year + MISMATCH_FUTURE_THRESHOLD) return mismatch("future_date");
    if (*year < MISMATCH_OLD_THRESHOLD) return mismatch("prehistoric_date");
    if (folder_year && std::abs(*year - *folder_year) >= FOLDER_YEAR_DIFF)
      return mismatch("folder_mismatch");
  }
  auto conflicts = trim(row.get("date_conflicts").as_text());
  if (!conflicts.empty() && conflicts != "[]" && conflicts != "null") return mismatch("conflict");
  if (confidence == "uncertain") return weak("low_confidence");
  auto source = row.get("date_source").as_text();
  if (source == "folder" || source == "file_modified") return weak("weak_date");
  if (to_lower(folder).starts_with(LAJITTELEMATON)) return weak("lajittelematon");
  return std::nullopt;
}

ojson list_unsorted(db::Database& db, int64_t limit, int64_t preview,
                    const std::optional<std::string>& library) {
  struct Group {
    std::string folder, bucket, reason;
    std::vector<int64_t> ids;
    std::vector<std::string> types;
    ojson items = ojson::array();
  };
  std::vector<Group> groups;
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  ojson summary = ojson::object();
  auto candidates = read_candidates(db, library);
  for (const auto& c : candidates) {
    if (!summary.contains(c.triage.reason)) summary[c.triage.reason] = 0;
    summary[c.triage.reason] = summary[c.triage.reason].get<int64_t>() + 1;
    auto key = std::make_tuple(c.folder, c.triage.bucket, c.triage.reason);
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, groups.size()).first;
      groups.push_back(Group{c.folder, c.triage.bucket, c.triage.reason, {}, {}, ojson::array()});
    }
    auto& g = groups[it->second];
    g.ids.push_back(c.row.get("id").as_int());
    g.types.push_back(c.row.get("media_type").as_text());
    if (static_cast<int64_t>(g.items.size()) < preview) g.items.push_back(item_record(c.row));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.bucket != b.bucket) return a.bucket == "mismatch";
    if (a.ids.size() != b.ids.size()) return a.ids.size() > b.ids.size();
    return a.folder < b.folder;
  });
  ojson out;
  out["total_files"] = static_cast<int64_t>(candidates.size());
  out["total_groups"] = static_cast<int64_t>(groups.size());
  out["summary_by_reason"] = summary;
  ojson list = ojson::array();
  for (size_t i = 0; i < groups.size() && static_cast<int64_t>(i) < limit; ++i) {
    auto& g = groups[i];
    std::sort(g.types.begin(), g.types.end());
    g.types.erase(std::unique(g.types.begin(), g.types.end()), g.types.end());
    ojson j;
    j["folder"] = g.folder;
    j["bucket"] = g.bucket;
    j["reason"] = g.reason;
    j["count"] = static_cast<int64_t>(g.ids.size());
    j["ids"] = g.ids;
    j["items"] = std::move(g.items);
    j["media_types"] = g.types;
    j["suggested"] = folder_suggestion(g.folder).to_json();
    list.push_back(std::move(j));
  }
  out["groups"] = std::move(list);
  return out;
}

ojson unsorted_group(db::Database& db, const std::string& folder, const std::string& bucket,
                     const std::string& reason, const std::optional<std::string>& library) {
  ojson items = ojson::array();
  for (const auto& c : read_candidates(db, library))
    if (c.folder == folder && c.triage.bucket == bucket && c.triage.reason == reason)
      items.push_back(item_record(c.row));
  ojson out;
  out["folder"] = folder;
  out["bucket"] = bucket;
  out["reason"] = reason;
  out["count"] = static_cast<int64_t>(items.size());
  out["items"] = std::move(items);
  return out;
}

int64_t unsorted_count(db::Database& db, const std::optional<std::string>& library) {
  return static_cast<int64_t>(read_candidates(db, library).size());
}

ojson edit_item_metadata(db::Database& db, int64_t media_id, const MetadataEdit& edit) {
  auto row = live_item(db, media_id);
  if (edit.move && !edit.year) throw UnsortedRequestError("year required when move=true");
  return apply_edit(db, row, edit, edit.move);
}

ojson batch_edit_metadata(db::Database& db, const std::vector<int64_t>& media_ids,
                          const MetadataEdit& edit) {
  if (media_ids.empty()) throw UnsortedRequestError("media_ids required");
  bool do_move = edit.move && edit.year.has_value();
  int64_t failed = 0, exif_written = 0;
  ojson details = ojson::array();
  for (int64_t id : media_ids) {
    ojson d;
    d["media_id"] = id;
    auto row = db.fetchone("SELECT * FROM media WHERE id = ? AND deleted_at IS NULL", {id});
    if (!row) {
      d["error"] = "not found";
      ++failed;
      details.push_back(std::move(d));
      continue;
    }
    try {
      auto result = apply_edit(db, *row, edit, do_move);
      if (result.value("exif_written", false)) ++exif_written;
      for (auto& [k, v] : result.items())
        if (k != "media_id") d[k] = v;
    } catch (const std::exception& e) {
      d["error"] = e.what();
      ++failed;
    }
    details.push_back(std::move(d));
  }
  ojson out;
  out["processed"] = static_cast<int64_t>(media_ids.size());
  out["failed"] = failed;
  out["exif_written"] = exif_written;
  out["details"] = std::move(details);
  return out;
}

ojson FolderSuggestion::to_json() const {
  ojson j;
  j["year"] = year ? ojson(*year) : ojson(nullptr);
  j["month"] = month ? ojson(*month) : ojson(nullptr);
  j["event_name"] = event_name ? ojson(*event_name) : ojson(nullptr);
  return j;
}

}  // namespace orvane::organizer
