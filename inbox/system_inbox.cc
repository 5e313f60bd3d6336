// The system inbox and network renames.
//
// Placeholder bodies: the system inbox is not asked yet, so the schedule
// keeps the hosts, window, network name and frequencies of the settings and
// the store; no network rename is ever pending (network_target is written
// only by the system inbox). The real bodies replace this file.
#include "inbox/inbox.h"

namespace doz {

bool RequestSystemInbox(AccountRecord& account, int* inbox_freq, int* report_freq) {
  *inbox_freq = 0;
  *report_freq = 0;
  return false;
}

void MigrateNetworkReferences(const std::string& old_name, int network_id,
                              const std::string& new_name) {}

}  // namespace doz
