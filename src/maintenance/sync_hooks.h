#pragma once
// What the automatic backup loop, which sits below this folder, needs from it: the viewing-copy
// pass, housekeeping, and whether an import or a reorganize runs.
#include "cloud/cloud_sync.h"
#include "maintenance/housekeeping.h"

namespace orvane::maintenance {

// Housekeeping's download over the cloud client's: an object absent from the cloud copy becomes
// NotInCloudCopy, every other failure passes as it is. Empty stays empty.
Download download_from(const cloud::CloudFetch& fetch);

// Installs the hooks into the loop; called once by the application at start-up.
void install_sync_hooks();

}  // namespace orvane::maintenance
