#pragma once
// Client of the maker's messaging service: the exchange of this PC's sign-in for a short-lived
// messaging token (cached in memory per user) and the user's conversations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "cloud/auth.h"

namespace orvane::cloud {

inline constexpr const char* DEFAULT_MESSAGING_URL = "https://messaging.tessaly.com";
inline constexpr int64_t MESSAGING_DEFAULT_EXPIRES_IN = 3600;
// A cached token is not used this close to its expiry.
inline constexpr int64_t MESSAGING_SESSION_MARGIN_S = 60;
inline constexpr double MESSAGING_TIMEOUT_S = 30.0;
inline constexpr const char* NO_EMAIL_MESSAGE =
    "Credentials have no email — cannot token-exchange against Messaging";

ORVANE_ERROR_KIND(MessagingError, OrvaneError);

struct MessagingSession {
  std::string token;
  int64_t expires_at = 0;  // Unix seconds
  bool fresh(int64_t now) const { return expires_at - MESSAGING_SESSION_MARGIN_S > now; }
};

// ORVANE_MESSAGING_URL, else the built-in address; without trailing "/".
std::string messaging_url_setting();

// A fresh session for the user of `creds`: the cached one, else a new exchange. Throws
// MessagingError.
MessagingSession session_for(const Credentials& creds);
// Forgets the cached session of `sub`.
void drop_session(const std::string& sub);
// The cached session of `sub`, fresh or not (tests).
std::optional<MessagingSession> cached_session(const std::string& sub);
// Puts a session in the cache as if it had been exchanged (tests).
void cache_session_for_tests(const std::string& sub, const MessagingSession& session);

// The user's conversations as the service describes them (objects only). A stale token is
// repaired once by a fresh exchange. Throws MessagingError.
std::vector<json> list_conversations(const Credentials& creds);

struct ParticipantLite {
  std::string account_id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  ojson to_json() const;
};

struct ConversationOption {
  std::string id;
  std::string type;  // "direct", "group" or "event"
  std::optional<std::string> name;
  std::string display_label;
  std::optional<ParticipantLite> other_participant;
  int64_t participant_count = 0;
  ojson to_json() const;
};

struct ConversationList {
  std::vector<ConversationOption> directs, groups, events;
  std::optional<std::string> error;
  ojson to_json() const;
};

// One conversation object as the user whose `sub` is given sees it; absent for an entry that
// has no id.
std::optional<ConversationOption> format_conversation(const json& conversation,
                                                      const std::string& sub);
// The formatted conversations by kind, each sorted by label without regard to case.
ConversationList group_conversations(const std::vector<json>& conversations,
                                     const std::string& sub);

}  // namespace orvane::cloud
