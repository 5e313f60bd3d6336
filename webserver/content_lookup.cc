/*
 * Finds an account's content directory and network by serial, reading the live account list under
 * its mutex, unless a test has put its own lookup in place through ScopedContentLookupForTesting,
 * which swaps a shared guarded function in on construction and sets it to null on destruction.
 */
#include "webserver/content_lookup.h"

#include "base/guarded.h"
#include "store/store.h"

namespace doz {
namespace {

// Empty except while a test scope lives; read on every lookup.
Guarded<ScopedContentLookupForTesting::Lookup> g_test_lookup;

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
  // A set test lookup is used instead of the account list.
  if (ScopedContentLookupForTesting::Lookup lookup = g_test_lookup.Get()) return lookup(serial);
  return LookUpInAccountList(serial);
}

ScopedContentLookupForTesting::ScopedContentLookupForTesting(Lookup lookup) {
  g_test_lookup.Exchange(std::move(lookup));
}

ScopedContentLookupForTesting::~ScopedContentLookupForTesting() { g_test_lookup.Exchange(nullptr); }

}  // namespace doz
