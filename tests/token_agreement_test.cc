// The client's request token and the simulated network's check agree on
// every day of a year and around each change of day.
#include <gtest/gtest.h>

#include "eventlog/time_text.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

TEST(TokenAgreementTest, ClientAndNetworkComputeTheSameToken) {
  constexpr int64_t kJan1st2026 = 1767225600;  // 00:00:00 UTC
  for (int day = 0; day < 366; ++day) {
    for (int64_t offset : {int64_t{0}, int64_t{43200}, int64_t{86399}}) {
      int64_t t = kJan1st2026 + day * 86400 + offset;
      ASSERT_EQ(RequestToken(t), sim::RequestTokenFor(t)) << t;
    }
  }
  EXPECT_NE(RequestToken(kJan1st2026), RequestToken(kJan1st2026 + 86400));
}

}  // namespace
}  // namespace doz
