#pragma once
// This PC's entry in the identity service's device registry (~/.orvane/device.json), the
// advertised pairing token kept in the OS credential store, and the metadata push through which
// the cloud web app finds the PC.
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"

namespace orvane::cloud {

inline constexpr const char* PAIR_TOKEN_SERVICE = "orvane-organizer-pair-token";
inline constexpr const char* DEFAULT_DEVICE_NAME = "Orvane Organizer";

struct DeviceRegistration {
  std::string id;
  std::string identity_url;
  std::string device_type;
  std::string device_name;
  std::string device_token;
  std::string paired_at;
  std::optional<std::string> advertised_tunnel_url;
  std::optional<std::string> advertised_pair_token;
  std::optional<std::string> advertised_at;
};

struct SyncResult {
  bool ok = false;
  std::optional<std::string> advertised_at;
  std::optional<std::string> error;
};

std::filesystem::path device_path();
// Absent when the file is missing, unreadable, not JSON or lacks a required key. Fills the
// advertised token from the credential store and moves an older plain copy there.
std::optional<DeviceRegistration> load_device();
// The token goes to the credential store (or its entry is deleted), the rest to the file.
void save_device(const DeviceRegistration& reg);
// Deletes the credential-store entry and the file; true when a file was there.
bool delete_device();

// What a restart does to a token the credential store could not keep (tests).
void forget_unpersisted_tokens_for_tests();

// The archive's configured tunnel address (`cloud_tunnel_url`), trimmed; absent when empty.
std::optional<std::string> configured_tunnel_url(db::Database& db);

// Advertises the tunnel URL and a pairing token in the device metadata. Never throws for a
// failed identity call: the result says what went wrong.
SyncResult push_metadata(const std::optional<std::string>& tunnel_url,
                         const std::optional<std::string>& pair_token = std::nullopt,
                         bool keep_existing_pair_token = false);

// Asks for a pairing code, claims it with the user's access token, fetches the device token and
// saves the registration. Throws IdentityError (the answer is then 502) on any failed step.
DeviceRegistration perform_linking(const std::string& identity_url, const std::string& access_token,
                                   const std::string& device_name);

// The device name to use: the given one trimmed, else the host name, else the default.
std::string device_name_or_default(const std::string& given);

// Links this PC after a sign-in when it is not linked yet; never throws. `db` gives the tunnel
// address to advertise (may be null).
std::optional<DeviceRegistration> auto_link_if_needed(db::Database* db);

}  // namespace orvane::cloud
