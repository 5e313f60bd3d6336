// The service manager of Windows. Registering with the service control
// manager comes with the Windows service and its installer package; this
// build runs in a console (-debug) and says so when asked to install.
#include "base/format.h"
#include "platform/std_streams.h"
#include "service/service.h"
#include "service/service_manager.h"

namespace doz {
namespace {

class NotYet : public ServiceManager {
 public:
  bool Install(bool* manager_runs) override {
    if (manager_runs != nullptr) *manager_runs = false;
    StdErr("CreateService failed - this build of dozurav runs in a console only\n"
           "The service was not installed: run `dozurav -debug`.\n");
    return false;
  }
  std::string NextSteps(bool) override { return std::string(); }
  bool Remove() override {
    StdErr("OpenService failed - this build of dozurav runs in a console only\n"
           "Nothing was removed: no service was installed by it.\n");
    return false;
  }
};

}  // namespace

ServiceManager& SystemServiceManager() {
  static NotYet* manager = new NotYet;  // never destroyed
  return *manager;
}

}  // namespace doz
