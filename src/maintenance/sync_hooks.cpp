#include "maintenance/sync_hooks.h"

#include "cloud/gateway.h"
#include "maintenance/playable.h"
#include "maintenance/reorganize_job.h"
#include "organizer/import/job.h"

namespace orvane::maintenance {

Download download_from(const cloud::CloudFetch& fetch) {
  if (!fetch) return {};
  return [fetch](const std::string& key, const std::filesystem::path& destination) {
    try {
      return fetch(key, destination);
    } catch (const cloud::NotInCloud& e) {
      throw NotInCloudCopy(e.what());
    }
  };
}

void install_sync_hooks() {
  cloud::SyncHooks h;
  h.viewing_copies = [](db::Database& db, const std::function<bool()>& cancel) { run(db, cancel); };
  h.housekeeping = [](db::Database& db, const cloud::CloudFetch& fetch) {
    auto result = run_housekeeping(db, download_from(fetch));
    cloud::FolderCheck out;
    out.state = result.state;
    out.unavailable_libraries = result.unavailable_libraries;
    out.changed = result.changed();
    return out;
  };
  h.import_running = [] { return organizer::import_running(); };
  h.reorganize_running = [] { return reorganize_running(); };
  cloud::set_sync_hooks(std::move(h));
}

}  // namespace orvane::maintenance
