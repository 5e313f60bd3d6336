#include "base/mutex.h"
#include "webserver/content_lookup.h"


#include "store/store.h"

namespace doz {
namespace {

Mutex g_lookup_mutex;
ScopedContentLookupForTesting::Lookup g_test_lookup GUARDED_BY(g_lookup_mutex);

// Holds the account lock only while it copies the two fields.
std::optional<ContentAccount> LookUpInAccountList(const std::string& serial) {
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  const AccountRecord* account = list.FindBySerial(std::string_view(serial));
  if (account == nullptr) return std::nullopt;
  return ContentAccount{account->contentpath.str(), account->network.str()};
}

}  // namespace

std::optional<ContentAccount> LookUpContentAccount(const std::string& serial) {
  ScopedContentLookupForTesting::Lookup lookup;
  {
    MutexLock lock(g_lookup_mutex);
    lookup = g_test_lookup;
  }
  if (lookup) return lookup(serial);
  return LookUpInAccountList(serial);
}

ScopedContentLookupForTesting::ScopedContentLookupForTesting(Lookup lookup) {
  MutexLock lock(g_lookup_mutex);
  g_test_lookup = std::move(lookup);
}

ScopedContentLookupForTesting::~ScopedContentLookupForTesting() {
  MutexLock lock(g_lookup_mutex);
  g_test_lookup = nullptr;
}

}  // namespace doz
