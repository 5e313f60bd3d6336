// Self-upgrade and the status report.
//
// Placeholder bodies: no status report is sent, a prepared upgrade command
// is not run, and leftover upgrade files are not removed. The real bodies
// replace this file.
#include "inbox/inbox.h"

namespace doz {

void DeleteUpgradeFiles() {}

void InstallUpgrade(const std::string& command) {}

void SendStatusReport(const AccountRecord& account) {}

}  // namespace doz
