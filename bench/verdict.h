// How a benchmark row is judged: the per-pair ratios of ours against its
// reference (each pair run back to back), and the verdict over several
// consecutive full runs (a row is met only when every run met it).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace doz::bench {

// The median of a list (the mean of the middle two for an even count); 0
// for an empty one.
double Median(std::vector<double> values);

// ours[i] / ref[i] for each pair, summed up. Empty when the lists are not
// pairs (different lengths, none, or a reference that is not positive).
struct PairRatios {
  int pairs = 0;
  double median = 0, min = 0, max = 0;
};
std::optional<PairRatios> RatiosOfPairs(const std::vector<double>& ours,
                                        const std::vector<double>& ref);

// One row's outcome in one full run.
enum class Outcome { kMet, kMissed, kFailed, kNotJudged };

// The text a run's summary stores for an outcome, and back (kNotJudged for
// anything else).
const char* OutcomeText(Outcome outcome);
Outcome ParseOutcome(const std::string& text);

// The verdict over consecutive runs: met only when it was met in each of
// at least `needed` runs; failed when a run failed; missed when a run
// missed; else not judged (a row without a target, or too few runs).
Outcome CombineRuns(const std::vector<Outcome>& runs, int needed);

// One line of a run's summary: the row, the figure it was judged on and
// its outcome, tab-separated (tabs and line ends in the texts become
// spaces).
struct SummaryLine {
  std::string benchmark, figure, target;
  Outcome outcome = Outcome::kNotJudged;
};
std::string FormatSummary(const std::vector<SummaryLine>& lines);
std::vector<SummaryLine> ParseSummary(const std::string& text);

// The table over several runs' summaries: one line per row (in the order
// rows first appear), each run's figure and outcome, and the verdict.
std::string CombinedTable(const std::vector<std::vector<SummaryLine>>& runs, int needed);

}  // namespace doz::bench
