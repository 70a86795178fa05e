// Stand-in definitions until the derived objects land; removed then.
#include <mutex>

#include "cloud/derived.h"

namespace orvane::cloud {

namespace {
std::mutex g_mu;
ShareRefresher g_refresher;
}  // namespace

void set_share_refresher(ShareRefresher refresher) {
  std::lock_guard lock(g_mu);
  g_refresher = std::move(refresher);
}

int refresh_shares(Credentials& creds, db::Database& db, bool upload_changed) {
  ShareRefresher r;
  {
    std::lock_guard lock(g_mu);
    r = g_refresher;
  }
  return r ? r(creds, db, upload_changed) : 0;
}

}  // namespace orvane::cloud
