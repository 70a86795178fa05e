#pragma once
#include "api/app.h"

namespace orvane::api::routes {
// One function per route group, registered by the application in this order.
void register_timeline(Router& r, AppContext& ctx);
void register_media(Router& r, AppContext& ctx);
void register_memories(Router& r, AppContext& ctx);
void register_trash(Router& r, AppContext& ctx);
void register_unsorted(Router& r, AppContext& ctx);
void register_libraries(Router& r, AppContext& ctx);
void register_importing(Router& r, AppContext& ctx);
void register_duplicates(Router& r, AppContext& ctx);
void register_settings(Router& r, AppContext& ctx);
void register_sharing(Router& r, AppContext& ctx);
void register_collections(Router& r, AppContext& ctx);
void register_account(Router& r, AppContext& ctx);
void register_cloud(Router& r, AppContext& ctx);
void register_cloud_restore(Router& r, AppContext& ctx);
void register_cloud_sync(Router& r, AppContext& ctx);
void register_audiences(Router& r, AppContext& ctx);
void register_pairing(Router& r, AppContext& ctx);
void register_identity_device(Router& r, AppContext& ctx);
void register_cloud_tunnel(Router& r, AppContext& ctx);
void register_agent(Router& r, AppContext& ctx);
}  // namespace orvane::api::routes
