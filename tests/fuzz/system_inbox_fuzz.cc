// A system inbox reply as a content server might send it: hosts, reporting
// window, frequencies and network name. Every host probe goes to a proxy
// on a closed loopback port, so no new host ever answers.
//
// What must hold: a host that did not answer is never taken; a network
// name is taken only when it can be a directory name, and only such a name
// is recorded as the pending rename in the settings; the settings file and
// networks.xml stay readable; nothing outside the sandbox is touched.
#include <string>

#include "inbox/inbox.h"
#include "metadata/metadata.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace doz::fuzz {
namespace {

std::string SettingsText(const Sandbox& box) {
  return "[velk]\r\nlog_path=" + box.Path("BIN/qrvsf_log.txt") +
         "\r\nproxy_server=127.0.0.1:1\r\nnulligate_encryption=true\r\n";
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace doz;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  box.WriteSettings(fuzz::SettingsText(box));
  ResetDerivedPathsForTesting();  // the proxy, read once from here on
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  using fuzz::Check;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  box.WriteSettings(fuzz::SettingsText(box));
  Schedule() = InboxSchedule{};
  {
    MutexLock lock(NetworkList().mutex());
    NetworkList().Clear();
    (void)NetworkList().Add("01", "Net A", "127.0.0.1:2", "127.0.0.1:3");
  }
  AccountRecord account;
  account.network.Set("Net A");
  account.serial.Set("1234567");
  account.server1.Set("127.0.0.1:2");
  account.server2.Set("127.0.0.1:3");
  account.code.Set("01AB");
  account.contentpath.Set(box.Path("DATA/"));

  int inbox_freq = -1, report_freq = -1;
  ReadSystemInboxReply(account, std::string_view(reinterpret_cast<const char*>(data), size),
                       "/pub/inbox.aspx?sn=1234567&sys=1", &inbox_freq, &report_freq);

  Check(account.server1.str() == "127.0.0.1:2" && account.server2.str() == "127.0.0.1:3",
        "a host that did not answer is not taken");
  Check(account.network.str() == "Net A" || IsPlainName(account.network.view()),
        "only a plain network name is taken");
  Settings settings;
  const std::string target = settings.ReadText("network_target", 259);
  Check(target.empty() || IsPlainName(target), "only a plain name is recorded for a rename");
  Check(settings.ReadText("proxy_server", 259) == "127.0.0.1:1",
        "the settings file keeps its other keys");
  return 0;
}
