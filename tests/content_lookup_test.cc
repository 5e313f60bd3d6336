// Content paths are resolved through the live account list.
#include <gtest/gtest.h>

#include "store/store.h"
#include "webserver/content_lookup.h"

namespace doz {
namespace {

// The account list is shared with other tests, so it is cleared under its mutex both before and
// after. The look-up matches the whole serial with case respected: neither a lower-case form nor a
// prefix finds the account.
TEST(ContentLookupTest, FindsAccountsOfTheLiveListExactly) {
  {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    ASSERT_EQ(AccountList().Add({.network = "Tiskel Radio", .serial = "AB12", .server1 = "s1",
                                 .code = "07XY", .contentpath = "/srv/content/"}),
              kAccountAdded);
  }
  auto found = LookUpContentAccount("AB12");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->contentpath, "/srv/content/");
  EXPECT_EQ(found->network, "Tiskel Radio");
  EXPECT_FALSE(LookUpContentAccount("ab12").has_value());  // serials compare exactly
  EXPECT_FALSE(LookUpContentAccount("AB1").has_value());
  MutexLock lock(AccountList().mutex());
  AccountList().Clear();
}

}  // namespace
}  // namespace doz
