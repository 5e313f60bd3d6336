/*
 * Judges benchmark rows. RatiosOfPairs divides each run of ours by the reference run paired with
 * it and sums the ratios up through Median, min and max, and CombineRuns folds one row's outcomes
 * from several runs into one verdict. Each run's outcomes travel as tab-separated lines:
 * FormatSummary writes them with OutcomeText, and ParseSummary reads them back through
 * ParseOutcome. CombinedTable groups several parsed runs by benchmark into a Markdown table whose
 * last column comes from CombineRuns.
 */
#include "bench/verdict.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace doz::bench {

// The list is taken by value because it is sorted in place: {3, 1, 2} sorts to {1, 2, 3}, n = 3 is
// odd, so the result is values[1] = 2; {1, 3, 2, 4} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<PairRatios> RatiosOfPairs(const std::vector<double>& ours,
                                        const std::vector<double>& ref) {
  if (ours.empty() || ours.size() != ref.size()) return std::nullopt;
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); ++i) {
    // The negated comparison also rejects NaN, since every comparison with NaN is false, along
    // with zero and negative references.
    if (!(ref[i] > 0)) return std::nullopt;
    ratios.push_back(ours[i] / ref[i]);
  }
  PairRatios r;
  r.pairs = static_cast<int>(ratios.size());
  // Min and max are read before Median takes the vector by move, which leaves `ratios` in an
  // unspecified state.
  r.min = *std::min_element(ratios.begin(), ratios.end());
  r.max = *std::max_element(ratios.begin(), ratios.end());
  r.median = Median(std::move(ratios));
  return r;
}

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kMet: return "met";
    case Outcome::kMissed: return "missed";
    case Outcome::kFailed: return "failed";
    case Outcome::kNotJudged: return "-";
  }
  return "-";
}

Outcome ParseOutcome(const std::string& text) {
  // kNotJudged is left out of the loop, so its "-" text and any unknown word both fall through to
  // kNotJudged.
  for (Outcome o : {Outcome::kMet, Outcome::kMissed, Outcome::kFailed}) {
    if (text == OutcomeText(o)) return o;
  }
  return Outcome::kNotJudged;
}

Outcome CombineRuns(const std::vector<Outcome>& runs, int needed) {
  // all_met starts false for an empty list, so no runs never gives kMet, even when `needed` is 0.
  bool any_missed = false, all_met = !runs.empty();
  for (Outcome o : runs) {
    // A failure returns at once and so outranks a miss anywhere in the list: {kMissed, kFailed,
    // kMet} gives kFailed.
    if (o == Outcome::kFailed) return Outcome::kFailed;
    any_missed |= o == Outcome::kMissed;
    all_met &= o == Outcome::kMet;
  }
  if (any_missed) return Outcome::kMissed;
  // A single kNotJudged run clears all_met: {kMet, kNotJudged, kMet} with needed 3 gives
  // kNotJudged.
  if (all_met && static_cast<int>(runs.size()) >= needed) return Outcome::kMet;
  return Outcome::kNotJudged;
}

namespace {

// Keeps each summary line to one line of four tab-separated fields, so ParseSummary can split it
// back.
std::string Flat(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string FormatSummary(const std::vector<SummaryLine>& lines) {
  std::string out;
  for (const SummaryLine& l : lines) {
    out += Flat(l.benchmark) + "\t" + Flat(l.figure) + "\t" + Flat(l.target) + "\t" +
           OutcomeText(l.outcome) + "\n";
  }
  return out;
}

std::vector<SummaryLine> ParseSummary(const std::string& text) {
  std::vector<SummaryLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Splits at every tab and keeps empty fields: "a\t\tc\td" gives "a", "", "c", "d".
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    // Blank lines and lines with too few or too many fields are skipped without an error.
    if (fields.size() != 4) continue;
    lines.push_back({fields[0], fields[1], fields[2], ParseOutcome(fields[3])});
  }
  return lines;
}

std::string CombinedTable(const std::vector<std::vector<SummaryLine>>& runs, int needed) {
  std::vector<std::string> order;
  std::map<std::string, std::string> targets;
  // Per row, per run: the line, when that run had the row.
  std::map<std::string, std::vector<const SummaryLine*>> by_row;
  for (size_t r = 0; r < runs.size(); ++r) {
    for (const SummaryLine& l : runs[r]) {
      // The row's vector of runs.size() null slots is made only on the benchmark's first
      // appearance, which also fixes its place in the table and its target; later runs' targets
      // are ignored.
      auto [it, added] = by_row.try_emplace(l.benchmark, runs.size(), nullptr);
      if (added) {
        order.push_back(l.benchmark);
        targets[l.benchmark] = l.target;
      }
      // If one run repeats a benchmark, its later line wins; the pointers point into `runs`, which
      // outlives this call.
      it->second[r] = &l;
    }
  }
  std::string out = "| Benchmark | Target |";
  // With 3 runs the rule becomes "|---|---|---|---|---|" plus one more "---|" for the Verdict
  // column.
  std::string rule = "|---|---|";
  for (size_t r = 0; r < runs.size(); ++r) {
    out += " Run " + std::to_string(r + 1) + " |";
    rule += "---|";
  }
  out += " Verdict |\n" + rule + "---|\n";
  for (const std::string& name : order) {
    out += "| " + name + " | " + targets[name] + " |";
    std::vector<Outcome> outcomes;
    for (const SummaryLine* l : by_row[name]) {
      if (l == nullptr) {
        // A run without the row counts as kNotJudged, which keeps the verdict from being met.
        out += " not run |";
        outcomes.push_back(Outcome::kNotJudged);
        continue;
      }
      out += " " + l->figure + (l->outcome == Outcome::kNotJudged ? "" : std::string(" (") + OutcomeText(l->outcome) + ")") + " |";
      outcomes.push_back(l->outcome);
    }
    const Outcome verdict = CombineRuns(outcomes, needed);
    std::string text;
    switch (verdict) {
      case Outcome::kMet: text = "**met**"; break;
      case Outcome::kMissed: text = "**not met**"; break;
      case Outcome::kFailed: text = "**failed**"; break;
      case Outcome::kNotJudged: {
        int met = 0;
        for (Outcome o : outcomes) met += o == Outcome::kMet;
        // Counts the met runs to say why: two met of three with needed 3 gives "not judged (met in
        // 2 run(s); 3 consecutive needed)"; none met gives the dash.
        text = met > 0 ? "not judged (met in " + std::to_string(met) + " run(s); " +
                             std::to_string(needed) + " consecutive needed)"
                       : "—";
        break;
      }
    }
    out += " " + text + " |\n";
  }
  return out;
}

}  // namespace doz::bench
