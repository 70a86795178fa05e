// Do-nothing stand-ins for the derived-object steps until their real implementation lands.
#include "cloud/derived.h"

namespace orvane::cloud {

void set_share_refresher(ShareRefresher) {}
int refresh_shares(Credentials&, db::Database&, bool) {
  return 0;
}
std::vector<db::Row> derived_pending(db::Database&, const std::vector<int64_t>&) {
  return {};
}
void push_derived(Credentials&, db::Database&, const std::vector<db::Row>&, PushJob&) {}
void derived_deletions(Credentials&, db::Database&, PushJob&) {}
void publish_index(Credentials&, db::Database&, PushJob&) {}
void mid_run_refresh(Credentials&, db::Database&, PushJob&) {}

}  // namespace orvane::cloud
