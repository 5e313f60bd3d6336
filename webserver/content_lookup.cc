#include "webserver/content_lookup.h"

#include <mutex>

#include "store/store.h"

namespace doz {
namespace {

std::mutex g_lookup_mutex;
ScopedContentLookupForTesting::Lookup g_test_lookup;  // guarded by g_lookup_mutex

// Holds the account lock only while it copies the two fields.
std::optional<ContentAccount> LookUpInAccountList(const std::string& serial) {
  auto lock = AccountList().Lock();
  const AccountRecord* account = AccountList().FindBySerial(std::string_view(serial));
  if (account == nullptr) return std::nullopt;
  return ContentAccount{account->contentpath.str(), account->network.str()};
}

}  // namespace

std::optional<ContentAccount> LookUpContentAccount(const std::string& serial) {
  ScopedContentLookupForTesting::Lookup lookup;
  {
    std::lock_guard<std::mutex> lock(g_lookup_mutex);
    lookup = g_test_lookup;
  }
  if (lookup) return lookup(serial);
  return LookUpInAccountList(serial);
}

ScopedContentLookupForTesting::ScopedContentLookupForTesting(Lookup lookup) {
  std::lock_guard<std::mutex> lock(g_lookup_mutex);
  g_test_lookup = std::move(lookup);
}

ScopedContentLookupForTesting::~ScopedContentLookupForTesting() {
  std::lock_guard<std::mutex> lock(g_lookup_mutex);
  g_test_lookup = nullptr;
}

}  // namespace doz
