// Records of arbitrary values through a save and a load of both store
// files. The input is a scrambling byte, then values separated by NUL bytes
// (no value can hold NUL): every ten make an account's texts, every four a
// network's. Whatever the values hold (markup, entities, end tags of the
// store's own elements, control bytes), each reads back byte for byte and
// the files hold exactly the records saved.
#include <string>
#include <vector>

#include "settings/settings.h"
#include "store/store.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace doz::fuzz {
namespace {

// Caps the values taken from one input at 64, so one run makes at most six accounts of ten values
// each and sixteen networks of four.
constexpr size_t kMaxValues = 64;

// Splits at every NUL, and the text after the last NUL is the final value: "a\0\0b" gives "a", "",
// "b", and an input with no NUL gives one value. Values past the 64th are dropped.
std::vector<std::string> SplitAtNul(std::string_view rest) {
  std::vector<std::string> values;
  while (values.size() < kMaxValues) {
    size_t nul = rest.find('\0');
    values.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return values;
}

// Compares the two lists in order, so loading must keep the order they were saved in, not only the
// same records.
void CheckAccounts(const CAcctList& saved, const CAcctList& loaded) {
  Check(saved.Count() == loaded.Count(), "every account saved is loaded");
  auto a = saved.begin();
  for (const AccountRecord& b : loaded) {
    // Pointers to members let one loop compare every text field of the pair.
    for (auto field : {&AccountRecord::network, &AccountRecord::serial, &AccountRecord::server1,
                       &AccountRecord::server2, &AccountRecord::code, &AccountRecord::contentpath,
                       &AccountRecord::registrationdate, &AccountRecord::lastdownload,
                       &AccountRecord::lastfilecount, &AccountRecord::nextdownload}) {
      Check((*a).*field == b.*field, "an account text reads back byte for byte");
    }
    Check(a->failedinboxcount == b.failedinboxcount && a->failedfilecount == b.failedfilecount &&
              a->totalaccountpayload == b.totalaccountpayload,
          "the counters read back");
    ++a;
  }
}

void CheckNetworks(const CNetwkList& saved, const CNetwkList& loaded) {
  Check(saved.Count() == loaded.Count(), "every network saved is loaded");
  auto a = saved.begin();
  for (const NetworkRecord& b : loaded) {
    Check(a->id == b.id && a->name == b.name && a->site == b.site && a->backupSite == b.backupSite,
          "a network text reads back byte for byte");
    ++a;
  }
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  doz::fuzz::Sandbox::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  fuzz::Bytes bytes(data, size);
  // The low bit of the first byte chooses the settings: an odd byte leaves nulligate_encryption
  // out and an even one sets it to true, so both settings are run.
  const bool scrambled = (bytes.Take() & 1) != 0;
  box.WriteSettings(scrambled ? "[velk]\n" : "[velk]\nnulligate_encryption=true\n");
  const std::vector<std::string> values = fuzz::SplitAtNul(bytes.Rest());

  CAcctList accounts;
  // The same values feed both lists: with 12 values, one account takes values 0 to 9, and three
  // networks take 0 to 3, 4 to 7 and 8 to 11. Values left over, too few for a whole record, are
  // dropped.
  for (size_t i = 0; i + 10 <= values.size(); i += 10) {
    // The three counters reuse texts 8, 1 and 4, so they are built from arbitrary bytes too.
    auto v = [&](size_t k) { return values[i + k]; };
    (void)accounts.Add({.network = v(0),
                        .serial = v(1),
                        .server1 = v(2),
                        .server2 = v(3),
                        .code = v(4),
                        .contentpath = v(5),
                        .registrationdate = v(6),
                        .lastdownload = v(7),
                        .lastfilecount = v(8),
                        .nextdownload = v(9),
                        .failedinboxcount = v(8),
                        .failedfilecount = v(1),
                        .totalaccountpayload = v(4)});
  }
  // The results of Add are dropped: the checks compare against what each list holds, so a record
  // Add turns down is simply not expected back.
  CNetwkList networks;
  for (size_t i = 0; i + 4 <= values.size(); i += 4) {
    (void)networks.Add(values[i], values[i + 1], values[i + 2], values[i + 3]);
  }

  const std::string accounts_path = box.Path("WWW/accounts.xml");
  const std::string networks_path = box.Path("WWW/networks.xml");
  fuzz::Check(SaveAccounts(accounts, accounts_path, true), "saving accounts");
  fuzz::Check(SaveNetworks(networks, networks_path, true), "saving networks");
  CAcctList loaded_accounts;
  // Load results are not checked here; the count checks in CheckAccounts and CheckNetworks catch a
  // load that drops or adds records.
  LoadAccounts(loaded_accounts, accounts_path);
  CNetwkList loaded_networks;
  LoadNetworks(loaded_networks, networks_path);
  fuzz::CheckAccounts(accounts, loaded_accounts);
  fuzz::CheckNetworks(networks, loaded_networks);
  return 0;
}
