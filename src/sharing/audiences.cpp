#include "sharing/audiences.h"

#include <set>

#include "base/log.h"
#include "cloud/auth.h"

namespace orvane::sharing {

namespace {

ojson opt_json(const std::optional<std::string>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

void require_subject(db::Database& db, const std::string& subject_type, int64_t subject_id) {
  if (!is_subject_type(subject_type)) throw InvalidRequest("Unknown subject type: " + subject_type);
  const char* sql = subject_type == "library" ? "SELECT 1 FROM libraries WHERE id = ?"
                                              : "SELECT 1 FROM collections WHERE id = ?";
  if (!db.fetchone(sql, {subject_id}))
    throw AudienceSubjectNotFound(subject_type + " " + std::to_string(subject_id) + " not found");
}

AudienceState load(db::Database& db, const std::string& subject_type, int64_t subject_id) {
  AudienceState s{subject_type, subject_id, {}};
  for (const auto& row :
       db.fetchall("SELECT conversation_id, conversation_type, conversation_name, added_at "
                   "FROM share_audiences WHERE subject_type = ? AND subject_id = ? "
                   "ORDER BY added_at ASC, id ASC",
                   {subject_type, subject_id}))
    s.entries.push_back({row["conversation_id"].as_text(), row["conversation_type"].opt_text(),
                         row["conversation_name"].opt_text(), row["added_at"].as_text()});
  return s;
}

}  // namespace

ojson AudienceEntry::to_json() const {
  ojson o;
  o["conversation_id"] = conversation_id;
  o["conversation_type"] = opt_json(conversation_type);
  o["conversation_name"] = opt_json(conversation_name);
  o["added_at"] = added_at;
  return o;
}

ojson AudienceState::to_json() const {
  ojson o;
  o["subject_type"] = subject_type;
  o["subject_id"] = subject_id;
  o["entries"] = ojson::array();
  for (const auto& e : entries) o["entries"].push_back(e.to_json());
  return o;
}

bool is_subject_type(const std::string& subject_type) {
  return subject_type == "library" || subject_type == "collection";
}

AudienceState read_audience(db::Database& db, const std::string& subject_type, int64_t subject_id) {
  require_subject(db, subject_type, subject_id);
  return load(db, subject_type, subject_id);
}

AudienceState replace_audience(db::Database& db, const std::string& subject_type,
                               int64_t subject_id, const std::vector<std::string>& conversation_ids,
                               const std::map<std::string, ConversationLabel>& labels) {
  db::Transaction tx(db);
  require_subject(db, subject_type, subject_id);
  db.execute("DELETE FROM share_audiences WHERE subject_type = ? AND subject_id = ?",
             {subject_type, subject_id});
  std::set<std::string> seen;
  for (const auto& id : conversation_ids) {
    if (!seen.insert(id).second) continue;
    db::Value type, name;
    if (auto it = labels.find(id); it != labels.end()) {
      type = it->second.type;
      name = it->second.name;
    }
    db.execute(
        "INSERT INTO share_audiences (subject_type, subject_id, conversation_id, "
        "conversation_type, conversation_name) VALUES (?, ?, ?, ?, ?)",
        {subject_type, subject_id, id, type, name});
  }
  tx.commit();
  return load(db, subject_type, subject_id);
}

std::map<std::string, ConversationLabel> learn_conversation_labels() {
  std::map<std::string, ConversationLabel> out;
  try {
    auto creds = cloud::load_credentials();
    if (!creds) return out;
    cloud::refresh_if_needed(*creds);
    auto list = cloud::group_conversations(cloud::list_conversations(*creds), creds->sub);
    for (const auto* bucket : {&list.directs, &list.groups, &list.events})
      for (const auto& c : *bucket) out.emplace(c.id, ConversationLabel{c.type, c.display_label});
  } catch (const std::exception& e) {
    log("share", std::string("audience saved without conversation names: ") + e.what());
    out.clear();
  }
  return out;
}

AudienceState set_audience(db::Database& db, const std::string& subject_type, int64_t subject_id,
                           const std::vector<std::string>& conversation_ids) {
  require_subject(db, subject_type, subject_id);
  std::map<std::string, ConversationLabel> labels;
  if (!conversation_ids.empty()) labels = learn_conversation_labels();
  return replace_audience(db, subject_type, subject_id, conversation_ids, labels);
}

}  // namespace orvane::sharing
