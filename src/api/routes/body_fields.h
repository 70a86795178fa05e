/*
 * Reads typed members out of a JSON body for the route handlers. Each optional reader looks its
 * key up through one shared function and checks the type, and each required reader calls its
 * optional twin and refuses an absent value. A null member therefore counts as missing throughout.
 */
#pragma once
// Fields of a JSON request body, checked for their type: a missing required field or one of the
// wrong type is an invalid request body (422).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"

namespace orvane::api::routes {

// The pointer leads into `body` and holds only while that object lives unchanged.
inline const json* field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

// An integer that fits the signed 64-bit range: a larger unsigned one is refused, never wrapped
// (18446744073709551615 must not become -1).
inline bool is_int64(const json& v) {
  // is_number_integer is also true for unsigned values, hence the second test. It asks for
  // unsigned first, because -1 read as uint64_t would look too large.
  return v.is_number_integer() &&
         !(v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
}

inline std::optional<std::string> optional_text_field(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw HttpError(422, std::string("Field ") + key + " must be text");
  return v->get<std::string>();
}

inline std::string required_text_field(const json& body, const char* key) {
  auto v = optional_text_field(body, key);
  if (!v) throw HttpError(422, std::string("Field required: ") + key + " (text)");
  return *v;
}

// A number written as 3.0 is a floating-point value in JSON and is refused, not rounded.
inline std::optional<int64_t> optional_int_field(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  if (!is_int64(*v)) throw HttpError(422, std::string("Field ") + key + " must be an integer");
  return v->get<int64_t>();
}

inline int64_t required_int_field(const json& body, const char* key) {
  auto v = optional_int_field(body, key);
  if (!v) throw HttpError(422, std::string("Field required: ") + key + " (integer)");
  return *v;
}

// Only JSON true and false pass; 1 or "yes", which query_bool accepts in a query, get 422 here.
inline std::optional<bool> optional_bool_field(const json& body, const char* key) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean())
    throw HttpError(422, std::string("Field ") + key + " must be true or false");
  return v->get<bool>();
}

// An empty list is a value of its own, distinct from nullopt for a missing field; one bad item
// refuses the whole list.
inline std::optional<std::vector<int64_t>> optional_int_list_field(const json& body,
                                                                   const char* key) {
  const json* v = field(body, key);
  if (!v) return std::nullopt;
  auto bad = [&] {
    return HttpError(422, std::string("Field ") + key + " must be a list of integers");
  };
  if (!v->is_array()) throw bad();
  std::vector<int64_t> out;
  for (const auto& item : *v) {
    if (!is_int64(item)) throw bad();
    out.push_back(item.get<int64_t>());
  }
  return out;
}

// [] satisfies the requirement; only a missing or null field fails it.
inline std::vector<int64_t> required_int_list_field(const json& body, const char* key) {
  auto v = optional_int_list_field(body, key);
  if (!v) throw HttpError(422, std::string("Field required: ") + key + " (list of integers)");
  return *v;
}

}  // namespace orvane::api::routes
