#include "api/routes/routes.h"

namespace orvane::api::routes {

// This group's endpoints arrive with the subsystem they serve.
void register_importing(Router&, AppContext&) {}

}  // namespace orvane::api::routes
