#include "bench/verdict.h"

#include <gtest/gtest.h>

namespace doz::bench {
namespace {

TEST(PairRatiosTest, MedianAndSpreadOfThePairsNotOfTheMedians) {
  // The medians of the two lists give 20/10 = 2.0; the pairs say 1.0 three
  // times out of five: a slow moment that hit both sides of one pair must
  // not move the row.
  auto r = RatiosOfPairs({10, 20, 30, 40, 100}, {10, 20, 10, 40, 10});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pairs, 5);
  EXPECT_DOUBLE_EQ(r->median, 1.0);
  EXPECT_DOUBLE_EQ(r->min, 1.0);
  EXPECT_DOUBLE_EQ(r->max, 10.0);
  auto even = RatiosOfPairs({1, 3, 2, 4}, {1, 1, 1, 1});
  ASSERT_TRUE(even);
  EXPECT_DOUBLE_EQ(even->median, 2.5);
}

TEST(PairRatiosTest, NoRatioWithoutPairs) {
  EXPECT_FALSE(RatiosOfPairs({}, {}));
  EXPECT_FALSE(RatiosOfPairs({1, 2}, {1}));   // a run of one side is missing
  EXPECT_FALSE(RatiosOfPairs({1, 2}, {1, 0}));  // a reference that did nothing
}

TEST(CombineRunsTest, MetOnlyWhenMetInEveryOneOfEnoughRuns) {
  using O = Outcome;
  struct Case {
    std::vector<Outcome> runs;
    int needed;
    Outcome want;
  } cases[] = {
      {{O::kMet, O::kMet, O::kMet}, 3, O::kMet},
      {{O::kMet, O::kMissed, O::kMet}, 3, O::kMissed},
      {{O::kMet, O::kMet}, 3, O::kNotJudged},                // too few runs
      {{O::kMet, O::kNotJudged, O::kMet}, 3, O::kNotJudged},  // not run once
      {{O::kMissed, O::kFailed, O::kMet}, 3, O::kFailed},
      {{O::kNotJudged, O::kNotJudged, O::kNotJudged}, 3, O::kNotJudged},
      {{}, 0, O::kNotJudged},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CombineRuns(c.runs, c.needed), c.want) << c.runs.size() << " runs";
  }
}

TEST(SummaryTest, RoundTripsAndCombinesPerRow) {
  std::vector<SummaryLine> one = {{"Held\tpass", "1.50x", "ratio <= 2", Outcome::kMet},
                                  {"Idle", "13 MiB", "< 16 MiB", Outcome::kMet}};
  std::vector<SummaryLine> back = ParseSummary(FormatSummary(one));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].benchmark, "Held pass");
  EXPECT_EQ(back[0].figure, "1.50x");
  EXPECT_EQ(back[1].outcome, Outcome::kMet);

  std::vector<SummaryLine> two = back, three = back;
  two[0].outcome = Outcome::kMissed;
  three.pop_back();  // the third run did not have the row
  const std::string table = CombinedTable({back, two, three}, 3);
  EXPECT_NE(table.find("| Held pass | ratio <= 2 | 1.50x (met) | 1.50x (missed) | 1.50x (met) | "
                       "**not met** |"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("| 13 MiB (met) | 13 MiB (met) | not run | not judged"), std::string::npos)
      << table;
}

}  // namespace
}  // namespace doz::bench
