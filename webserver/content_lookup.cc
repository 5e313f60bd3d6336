#include "webserver/content_lookup.h"

#include <mutex>

namespace doz {
namespace {

std::mutex g_lookup_mutex;
ScopedContentLookupForTesting::Lookup g_test_lookup;  // guarded by g_lookup_mutex

// The account list is not connected yet: no serial names an account, so
// every content path is refused.
std::optional<ContentAccount> LookUpInAccountList(const std::string& serial) {
  return std::nullopt;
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
