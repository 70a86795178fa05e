#pragma once
// Audiences: the messaging conversations a library or collection is shared into. Only the
// conversation ids are kept, with the type and label they had when saved; who belongs to a
// conversation is the messaging service's business.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "cloud/messaging.h"
#include "db/database.h"

namespace orvane::sharing {

// "{subject_type} {subject_id} not found" (404).
ORVANE_ERROR_KIND(AudienceSubjectNotFound, NotFound);

struct AudienceEntry {
  std::string conversation_id;
  std::optional<std::string> conversation_type;
  std::optional<std::string> conversation_name;
  std::string added_at;
  ojson to_json() const;
};

struct AudienceState {
  std::string subject_type;
  int64_t subject_id = 0;
  std::vector<AudienceEntry> entries;
  ojson to_json() const;
};

// What is known of a conversation when it is saved.
struct ConversationLabel {
  std::string type;
  std::string name;
};

// "library" or "collection".
bool is_subject_type(const std::string& subject_type);

// The stored audience, oldest entry first. Throws AudienceSubjectNotFound.
AudienceState read_audience(db::Database& db, const std::string& subject_type, int64_t subject_id);

// Replaces the whole audience with `conversation_ids` (a repeated id once), each row with the
// label learned for it, or none. Throws AudienceSubjectNotFound before changing anything.
AudienceState replace_audience(db::Database& db, const std::string& subject_type,
                               int64_t subject_id, const std::vector<std::string>& conversation_ids,
                               const std::map<std::string, ConversationLabel>& labels);

// Labels of this user's conversations, learned best effort: without a sign-in, or when the sign-in
// or the messaging service fails, none (the failure is logged).
std::map<std::string, ConversationLabel> learn_conversation_labels();

// The audience write as the sharing wizard asks it: labels learned only when there is something
// to label.
AudienceState set_audience(db::Database& db, const std::string& subject_type, int64_t subject_id,
                           const std::vector<std::string>& conversation_ids);

}  // namespace orvane::sharing
