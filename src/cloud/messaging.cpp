/*
 * Trades the user's credentials for a messaging session, lists the user's conversations with it
 * and shapes them for display. Sessions live in one map keyed by `sub`, shared by all threads
 * behind a mutex that is held for map access and not during network calls. list_conversations gets
 * a session from session_for, which falls back to exchange, and passes it to fetch_conversations.
 * format_conversation and group_conversations work purely on their arguments and touch neither
 * network nor cache.
 */
#include "cloud/messaging.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "cloud/http_client.h"

namespace orvane::cloud {

namespace {

std::mutex g_sessions_mutex;
std::map<std::string, MessagingSession> g_sessions;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one call to the messaging service; an error status or no answer is a MessagingError.
HttpAnswer messaging_send(HttpCall call) {
  // Overwrites whatever limit the caller put in the call.
  call.timeout_s = MESSAGING_TIMEOUT_S;
  HttpAnswer a;
  try {
    a = http_send(call);
  } catch (const HttpUnreachable& e) {
    throw MessagingError(std::string("Network: ") + e.what());
  }
  // Only 200 to 299 counts as success, so a redirect status that reaches this point is an error as
  // well.
  if (!a.ok()) throw MessagingError("HTTP " + std::to_string(a.status) + ": " + a.body);
  return a;
}

// Always asks the service, without looking in the cache, and replaces the cached session of this
// user on success. Two threads may exchange at the same time; the later store wins, and each
// returns the session it obtained.
MessagingSession exchange(const Credentials& creds) {
  if (!creds.email || creds.email->empty()) throw MessagingError(NO_EMAIL_MESSAGE);
  ojson body;
  body["account_id"] = creds.sub;
  body["email"] = *creds.email;
  body["name"] = creds.name.value_or("");
  HttpCall call;
  call.method = "POST";
  call.url = messaging_url_setting() + "/api/v1/auth/token-exchange";
  call.headers = {{"Content-Type", "application/json"},
                  {"Authorization", "Bearer " + creds.access_token}};
  call.body = body.dump();
  HttpAnswer a = messaging_send(std::move(call));
  json answer = json::parse(a.body, nullptr, false);
  std::optional<std::string> token;
  int64_t expires_in = MESSAGING_DEFAULT_EXPIRES_IN;
  // A body that is not JSON parses to a discarded value, which is no object, so it ends in the
  // missing-token error below.
  if (answer.is_object()) {
    // "access_token" has priority, but an empty or non-string value is passed over:
    // {"access_token": "", "token": "abc"} yields "abc".
    for (const char* key : {"access_token", "token"}) {
      auto it = answer.find(key);
      if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
        token = it->get<std::string>();
        break;
      }
    }
    auto ttl = answer.find("expires_in");
    if (ttl != answer.end() && ttl->is_number()) expires_in = ttl->get<int64_t>();
  }
  if (!token) throw MessagingError("Token-exchange response missing access_token: " + a.body);
  // The lifetime becomes a point in time: received at 1000 with 3600 seconds, the session expires
  // at 4600. With the 60-second margin, fresh() holds up to 4539 and fails from 4540. A lifetime
  // of 60 seconds or less is never fresh, so the next session_for exchanges again.
  MessagingSession s{*token, now_seconds() + expires_in};
  {
    std::lock_guard lock(g_sessions_mutex);
    g_sessions[creds.sub] = s;
  }
  return s;
}

// Accepts a bare array or an object wrapping one. Unreadable JSON or another shape gives an empty
// list, not an error, so it does not set off the retry in list_conversations.
std::vector<json> fetch_conversations(const MessagingSession& session) {
  HttpCall call;
  call.url = messaging_url_setting() + "/api/v1/conversations";
  call.headers = {{"Authorization", "Bearer " + session.token}, {"Accept", "application/json"}};
  HttpAnswer a = messaging_send(std::move(call));
  json answer = json::parse(a.body, nullptr, false);
  const json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    // The first key present decides, whatever the type of its value.
    for (const char* key : {"conversations", "items"}) {
      auto it = answer.find(key);
      if (it != answer.end()) {
        list = &*it;
        break;
      }
    }
  }
  std::vector<json> out;
  if (!list || !list->is_array()) return out;
  for (const auto& c : *list)
    if (c.is_object()) out.push_back(c);
  return out;
}

// A member as text: strings as they are, numbers in decimal; absent otherwise or when empty.
std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  std::string v;
  // Whole-number ids become text, 42 giving "42", so they compare with string ids. Fractions,
  // booleans and null count as absent.
  if (it->is_string())
    v = it->get<std::string>();
  else if (it->is_number_integer())
    v = it->dump();
  else
    return std::nullopt;
  if (v.empty()) return std::nullopt;
  return v;
}

// The fallback key is also used when the first one is present but empty or of an unusable type.
std::optional<std::string> first_text(const json& obj, const char* key, const char* fallback) {
  if (auto v = text_member(obj, key)) return v;
  return text_member(obj, fallback);
}

// Changes ASCII letters only and ignores the locale, which leaves the bytes of multi-byte UTF-8
// characters intact.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

// Absent values are written as null, so the key is there in every object.
ojson opt_json(const std::optional<std::string>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

std::string messaging_url_setting() {
  const char* v = std::getenv("ORVANE_MESSAGING_URL");
  std::string url = v ? trim(v) : std::string();
  if (url.empty()) url = DEFAULT_MESSAGING_URL;
  return strip_trailing_slash(url);
}

// The lock ends with the inner block because exchange takes the same mutex; holding it across that
// call would deadlock. The session is returned as a copy, so a later drop_session does not affect
// it.
MessagingSession session_for(const Credentials& creds) {
  {
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(creds.sub);
    if (it != g_sessions.end() && it->second.fresh(now_seconds())) return it->second;
  }
  return exchange(creds);
}

void drop_session(const std::string& sub) {
  std::lock_guard lock(g_sessions_mutex);
  g_sessions.erase(sub);
}

std::optional<MessagingSession> cached_session(const std::string& sub) {
  std::lock_guard lock(g_sessions_mutex);
  auto it = g_sessions.find(sub);
  if (it == g_sessions.end()) return std::nullopt;
  return it->second;
}

void cache_session_for_tests(const std::string& sub, const MessagingSession& session) {
  std::lock_guard lock(g_sessions_mutex);
  g_sessions[sub] = session;
}

// Any MessagingError from the first fetch, a network failure included, leads to one new exchange
// and a second fetch. session_for stands outside the try, so a failed sign-in exchange is not
// repeated, and an error in the second round reaches the caller.
std::vector<json> list_conversations(const Credentials& creds) {
  MessagingSession s = session_for(creds);
  try {
    return fetch_conversations(s);
  } catch (const MessagingError&) {
    drop_session(creds.sub);
  }
  return fetch_conversations(exchange(creds));
}

ojson ParticipantLite::to_json() const {
  ojson o;
  o["account_id"] = account_id;
  o["display_name"] = opt_json(display_name);
  o["avatar_url"] = opt_json(avatar_url);
  return o;
}

ojson ConversationOption::to_json() const {
  ojson o;
  o["id"] = id;
  o["type"] = type;
  o["name"] = opt_json(name);
  o["display_label"] = display_label;
  o["other_participant"] = other_participant ? other_participant->to_json() : ojson(nullptr);
  o["participant_count"] = participant_count;
  return o;
}

ojson ConversationList::to_json() const {
  // A kind without conversations becomes an empty array, never null.
  auto list = [](const std::vector<ConversationOption>& v) {
    ojson a = ojson::array();
    for (const auto& c : v) a.push_back(c.to_json());
    return a;
  };
  ojson o;
  o["directs"] = list(directs);
  o["groups"] = list(groups);
  o["events"] = list(events);
  o["error"] = opt_json(error);
  return o;
}

std::optional<ConversationOption> format_conversation(const json& conversation,
                                                      const std::string& sub) {
  if (!conversation.is_object()) return std::nullopt;
  auto id = text_member(conversation, "id");
  if (!id) return std::nullopt;
  std::string type = text_member(conversation, "type").value_or("group");
  std::vector<ParticipantLite> others;
  int64_t count = 0;
  auto parts = conversation.find("participants");
  if (parts != conversation.end() && parts->is_array()) {
    // Counts every entry, including the user and entries skipped below: three participants with
    // the user among them give 3, though `others` holds two.
    count = static_cast<int64_t>(parts->size());
    for (const auto& p : *parts) {
      if (!p.is_object()) continue;
      auto account = first_text(p, "account_id", "id");
      // Drops the user and anyone without an id, so that labels name only the other people.
      if (!account || *account == sub) continue;
      others.push_back(
          {*account, first_text(p, "display_name", "name"), text_member(p, "avatar_url")});
    }
  }
  ConversationOption o;
  o.id = *id;
  o.name = text_member(conversation, "name");
  o.participant_count = count;
  // A direct conversation is labelled by the first other participant's name, ahead of the
  // conversation's own name, which serves as the fallback.
  if (type == "direct") {
    o.type = "direct";
    if (!others.empty()) o.other_participant = others.front();
    if (o.other_participant && o.other_participant->display_name)
      o.display_label = *o.other_participant->display_name;
    else
      o.display_label = o.name.value_or("Direct conversation");
    return o;
  }
  // Unrecognised types are folded into "group", so the three-way split in group_conversations
  // covers every result.
  o.type = type == "event" ? "event" : "group";
  if (o.name) {
    o.display_label = *o.name;
  } else {
    std::string joined;
    // The limit applies to participants looked at, not names found: Ann, one without a name, Bob
    // and Cy give "Ann, Bob".
    for (size_t i = 0; i < others.size() && i < 3; ++i) {
      if (!others[i].display_name) continue;
      if (!joined.empty()) joined += ", ";
      joined += *others[i].display_name;
    }
    o.display_label = !joined.empty() ? joined : (o.type == "event" ? "Event" : "Group");
  }
  return o;
}

ConversationList group_conversations(const std::vector<json>& conversations,
                                     const std::string& sub) {
  ConversationList out;
  for (const auto& c : conversations) {
    auto o = format_conversation(c, sub);
    if (!o) continue;
    // Must be a reference; a copy would take the option and then be thrown away.
    auto& bucket = o->type == "direct" ? out.directs : o->type == "event" ? out.events : out.groups;
    bucket.push_back(std::move(*o));
  }
  // The stable sort keeps the service's order among labels that differ only in ASCII case, such as
  // "Bob" and "bob". The `error` member is left unset here.
  for (auto* bucket : {&out.directs, &out.groups, &out.events})
    std::stable_sort(bucket->begin(), bucket->end(), [](const auto& a, const auto& b) {
      return lower(a.display_label) < lower(b.display_label);
    });
  return out;
}

}  // namespace orvane::cloud
