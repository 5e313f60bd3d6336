// The console handlers fed arbitrary query texts: xmlout, xconfig,
// xaccount, xlogs and the three services, each with its own query
// splitting and decoding, over a sandbox with two accounts, a network,
// content files with and without metadata, and an event log.
//
// The first byte picks the handler; the rest is the query. What must hold:
// a page handler's XML answer is well-formed, a service's answer is valid
// JSON; no handler touches a file outside the sandbox, except that the two
// that take a directory from their user (the settings page and the account
// path service) may try and are refused there; every registration request
// goes to a proxy on a closed loopback port, so the run reaches no network.
// The settings file, the accounts and the log are reset before each input.
#include <filesystem>
#include <string>

#include "console/console.h"
#include "eventlog/eventlog.h"
#include "metadata/metadata.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/fuzz/fuzz_sandbox.h"
#include "tests/helpers/wellformed.h"

namespace doz::fuzz {
namespace {

struct Handler {
  const char* name;
  ConsoleHandlerFn fn;
  bool json;
  bool takes_directory;
};
constexpr Handler kHandlers[] = {
    {"xmlout", xmlout, false, false},
    {"xconfig", xconfig, false, true},
    {"xaccount", xaccount, false, false},
    {"xlogs", xlogs, false, false},
    {"xconnection", xconnection, true, false},
    {"xgetnetowrk", xgetnetowrk, true, false},
    {"xsetaccountpath", xsetaccountpath, true, true},
};

std::string SettingsText(const Sandbox& box) {
  return "[velk]\r\nlog_path=" + box.Path("BIN/qrvsf_log.txt") +
         "\r\nfinal_file_path=" + box.Path("DATA/") +
         "\r\ntemp_file_path=" + box.Path("DATA/temp/") +
         "\r\nproxy_server=127.0.0.1:1\r\nnulligate_encryption=true\r\nshow_trace=1\r\n";
}

void ResetState(const Sandbox& box) {
  box.WriteSettings(SettingsText(box));
  {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    (void)AccountList().Add({.network = "Net A",
                             .serial = "1234567",
                             .server1 = "127.0.0.1:1",
                             .code = "01AB",
                             .contentpath = box.Path("DATA/acct/")});
    (void)AccountList().Add({.network = "..",
                             .serial = "7654321",
                             .server1 = "127.0.0.1:1",
                             .code = "02CD",
                             .contentpath = box.Path("DATA/NET/")});
  }
  {
    MutexLock lock(NetworkList().mutex());
    NetworkList().Clear();
    (void)NetworkList().Add("01", "Net A", "127.0.0.1:1", "127.0.0.1:1");
    (void)NetworkList().Add("02", "<Net & \"B\">", "127.0.0.1:1", "");
  }
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace doz;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  box.WriteSettings(fuzz::SettingsText(box));
  ResetDerivedPathsForTesting();  // the proxy and the paths above, read once from here on
  const std::string acct = box.Path("DATA/acct/");
  std::filesystem::create_directories(acct + "META");
  std::filesystem::create_directories(acct + "Net A/META");
  fuzz::Sandbox::WriteRaw(acct + "spot & one.mp3", "0123456789");
  fuzz::Sandbox::WriteRaw(acct + "META/spot & one.mp3.meta",
                          "filename=spot & one.mp3\r\nisci=<ISCI>\r\nduedate=1700000000\r\n"
                          "killdate=4102444800\r\nrevision=2\r\nstatus=1\r\n"
                          "downloaded=1700000100\r\nnetwork=Net A\r\n");
  fuzz::Sandbox::WriteRaw(acct + "bare.wav", "RIFF");
  fuzz::Sandbox::WriteRaw(acct + "Net A/sub.mp3", "sub");
  fuzz::Sandbox::WriteRaw(acct + "Net A/META/sub.mp3.meta",
                          "filename=sub.mp3\r\nkilldate=-5\r\nnetwork=Net A\r\nrevision=x\r\n");
  fuzz::Sandbox::WriteRaw(box.Path("DATA/NET/other.mp3"), "other");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  using fuzz::Check;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  fuzz::Bytes bytes(data, size);
  const fuzz::Handler& handler = fuzz::kHandlers[bytes.Take() % std::size(fuzz::kHandlers)];
  const std::string_view query = bytes.Rest();

  fuzz::ResetState(box);
  std::string answer;
  {
    std::optional<fuzz::ScopedRefuseOutside> refuse;
    if (handler.takes_directory) refuse.emplace();
    answer = handler.fn(query).body;
  }
  if (handler.json) {
    Check(testing::IsValidJson(answer), "a service answers valid JSON");
  } else if (answer.starts_with("<?xml")) {
    const std::string problem = testing::XmlProblem(answer);
    if (!problem.empty()) std::fprintf(stderr, "fuzz: %s: %s\n", handler.name, problem.c_str());
    Check(problem.empty(), "a page handler's XML answer is well-formed");
  }
  return 0;
}
