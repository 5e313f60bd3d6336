// dozbench: the client's benchmarks, each side by side with a reference run
// in the same process run on loopback, written up as a Markdown report.
//
//   dozbench [--smoke] [--runs N] [--out FILE] [--command TEXT] [--notes FILE]
//            [--only NAME[,NAME...]] [--workdir DIR]
//
// Benchmarks (names for --only): download, resume, inbox-held, inbox-new,
// inbox-reply (the peak memory of a large inbox reply), inbox-mem (the peak
// memory of an inbox of 100,000 deliveries), inbox-process (the whole
// client's peak and kept memory over an inbox of 100,000 new files),
// inbox-scale (the time per
// delivery from 1,000 to 100,000), nginx (the whole client process against
// nginx as the content server, beside curl), inbox-held-many (the held pass over
// 50,000 deliveries), listing, listing-page (the first page of a paged
// listing of 100,000 files: steady, with a search, after a delivery and
// after a start of the client), console (the
// console requests and the idle footprint), parallel (parallel_downloads).
//
// --smoke runs each benchmark once at a tiny size, so the programs keep
// working; it checks that every run did its work, never how fast it was.
// Targets are judged only in the full run and only in the report.
#include <benchmark/benchmark.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(text)
#endif
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench/bench_util.h"
#include "console/console.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "platform/process.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tools/sim/simulator.h"
#include "webserver/webserver.h"

namespace doz::bench {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;
constexpr char kResumeSerial[] = "5550009";

struct Config {
  bool smoke = false;
  int runs = 5;
  std::string out;
  std::string command;
  std::string notes;
  std::string summary;  // where the run's one-line-per-row summary goes
  std::set<std::string> only;
  std::string workdir;
  std::string self;     // this program
  std::string dozurav;  // the client's executable
  std::string curl, wrk, lighttpd;

  bool Wants(const std::string& name) const { return only.empty() || only.count(name) > 0; }
};

// One line of the report: ours against its reference.
struct Row {
  std::string benchmark;
  std::string ours_label, ref_label;
  std::string unit;               // of the values, e.g. "s", "req/s", "MiB"
  std::vector<double> ours, ref;  // one value per run
  // kAbsoluteAtMost: ours <= target; kReference: shown, not judged.
  enum class Kind {
    kRatioAtMost,
    kRatioAtLeast,
    kAbsoluteBelow,
    kAbsoluteAtMost,
    kReference
  } kind = Kind::kRatioAtMost;
  double target = 0;
  std::string target_text;
  std::string note;
  bool failed = false;  // a run did not do its work; the figures are not valid
  // The load averages (1, 5, 15 min) before and after the benchmark ran.
  std::string load_before, load_after;

  double ours_median() const { return Median(ours); }
  double ref_median() const { return Median(ref); }
  bool has_ref() const { return !ref.empty(); }
  // ours[i] and ref[i] ran back to back: the row is judged on the median
  // of their ratios.
  std::optional<PairRatios> pairs() const { return RatiosOfPairs(ours, ref); }
  std::optional<double> ratio() const {
    if (!has_ref()) return std::nullopt;
    if (auto p = pairs()) return p->median;
    return std::nullopt;
  }
  std::optional<bool> met() const {
    if (failed || ours.empty()) return std::nullopt;
    switch (kind) {
      case Kind::kAbsoluteBelow: return ours_median() < target;
      case Kind::kAbsoluteAtMost: return ours_median() <= target;
      case Kind::kReference: return std::nullopt;
      case Kind::kRatioAtMost:
        if (!ratio()) return std::nullopt;
        return *ratio() <= target;
      case Kind::kRatioAtLeast:
        if (!ratio()) return std::nullopt;
        return *ratio() >= target;
    }
    return std::nullopt;
  }
};

std::vector<Row> g_rows;
int g_failures = 0;

void Progress(const std::string& text) {
  std::fprintf(stderr, "dozbench: %s\n", text.c_str());
  std::fflush(stderr);
}

void Fail(Row* row, const std::string& why) {
  Progress("FAILED: " + row->benchmark + ": " + why);
  row->failed = true;
  if (!row->note.empty()) row->note += " ";
  row->note += "FAILED: " + why + ".";
  ++g_failures;
}

// A benchmark that cannot go on: the row is recorded as failed.
void Abandon(Row row, const std::string& why) {
  Fail(&row, why);
  g_rows.push_back(std::move(row));
}

std::string Fixed(double v, int digits) { return StrFormat("%.*f", digits, v); }

std::string SizeText(int64_t bytes) {
  if (bytes >= 1024 * kMiB && bytes % (1024 * kMiB) == 0)
    return StrFormat("%lld GiB", static_cast<long long>(bytes / (1024 * kMiB)));
  if (bytes >= kMiB && bytes % kMiB == 0)
    return StrFormat("%lld MiB", static_cast<long long>(bytes / kMiB));
  return StrFormat("%lld KiB", static_cast<long long>(bytes / 1024));
}

// ---- In-process settings, event log and account list ------------------------

// The settings file, the event log and the binary directory of the client
// code that runs inside this process, all in `root`.
class ClientSetup {
 public:
  explicit ClientSetup(const std::string& root) : env_(root + "BIN/dozurav"), scoped_(&env_) {
    fs::create_directories(root + "BIN");
    fs::create_directories(root + "WWW");
    ini_ = root + "VELK.INI";
    WriteFile(ini_, "[velk]\nlog_path=" + root + "log.txt\n");
    setenv("VELK_INI", ini_.c_str(), 1);
    ResetDerivedPathsForTesting();
    WriteFile(root + "log.txt", "");
    OpenEventLog(root + "log.txt");
    Schedule() = InboxSchedule{};
    ClearAccounts();
  }
  ~ClientSetup() {
    ClearAccounts();
    unsetenv("VELK_INI");
    ResetDerivedPathsForTesting();
  }
  static void ClearAccounts() {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }

 private:
  class BinEnv : public EnvWrapper {
   public:
    explicit BinEnv(std::string exe) : EnvWrapper(Env::Default()), exe_(std::move(exe)) {}
    std::string ExecutablePath() override { return exe_; }

   private:
    std::string exe_;
  };
  std::string ini_;
  BinEnv env_;
  ScopedEnv scoped_;
};

AccountRecord MakeAccount(const std::string& serial, const std::string& server,
                          const std::string& dir) {
  AccountRecord a;
  a.network.Set("Bench Net");
  a.serial.Set(serial);
  a.server1.Set(server);
  a.code.Set("01BN");
  a.contentpath.Set(dir);
  return a;
}

// ---- Google Benchmark pairs ----------------------------------------------------

// Collects the time of every repetition, per benchmark function.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string& name = r.run_name.function_name;
      if (r.error_occurred) {
        errors[name] = r.error_message;
        continue;
      }
      if (r.iterations > 0) times[name].push_back(r.real_accumulated_time / r.iterations);
    }
  }
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::string> errors;
};

// Runs `ours` and `ref` interleaved: in each pair one side then the other
// (the first side alternating from pair to pair), each repeated for at least
// half a second, and puts the milliseconds per call of each side into the
// row, one value per pair. A slow moment of the machine then falls on both
// sides of a pair rather than on one side's whole series.
void RunPair(const Config& cfg, Row* row, const std::function<bool()>& ours,
             const std::function<bool()>& ref) {
  // What the set-up (or the benchmark before) wrote is written back first:
  // ours runs first and would otherwise pay for it alone.
  ::sync();
  const double min_seconds = cfg.smoke ? 0 : 0.5;
  // Milliseconds per call, or a negative value when a call did not do its work.
  auto timed = [&](const std::function<bool()>& fn) {
    int calls = 0;
    const double start = NowSeconds();
    double elapsed = 0;
    do {
      if (!fn()) return -1.0;
      ++calls;
      elapsed = NowSeconds() - start;
    } while (elapsed < min_seconds && calls < 100000);
    return elapsed * 1e3 / calls;
  };
  // One untimed call of each: the first touches what later calls find warm.
  if (!ours() || !ref()) return Fail(row, "the first run did not do its work");
  for (int pair = 0; pair < cfg.runs; ++pair) {
    Progress(StrFormat("%s: pair %d/%d", row->benchmark.c_str(), pair + 1, cfg.runs));
    double a = 0, b = 0;
    if (pair % 2 == 0) {
      a = timed(ours);
      b = timed(ref);
    } else {
      b = timed(ref);
      a = timed(ours);
    }
    if (a < 0 || b < 0) return Fail(row, a < 0 ? "ours did not do its work" : "the reference did not do its work");
    row->ours.push_back(a);
    row->ref.push_back(b);
  }
}

// ---- Download ---------------------------------------------------------------------

// The child side of the download benchmark: GetFile of one file, then the
// peak resident set size of this process on standard output.
int DownloadChild(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string server = argv[2], path = argv[3], dir = argv[4], name = argv[5];
  setenv("VELK_INI", argv[6], 1);
  HTTPRequest request;
  bool ok = Download(request, server, path, dir, name, DownloadOptions::MoveMode());
  std::printf("vmhwm_kb=%ld\n", ProcessRssKb(getpid(), true));
  return ok ? 0 : 1;
}

void BenchDownload(const Config& cfg, const WorkDir& work) {
  const std::string srv = work / "srv/";
  const std::string dl = work / "dl/";
  fs::create_directories(srv);
  fs::create_directories(dl);
  const std::string ini = work / "download.ini";
  WriteFile(ini, "[velk]\nlog_path=" + (work / "download_log.txt") + "\n");
  WriteFile(work / "download_log.txt", "");

  const std::vector<int64_t> sizes =
      cfg.smoke ? std::vector<int64_t>{kMiB, 4 * kMiB} : std::vector<int64_t>{100 * kMiB, 1024 * kMiB};
  FileServer server(srv);
  Row time_row;
  time_row.benchmark = "Download " + SizeText(sizes.back()) + ": time";
  time_row.ours_label = "`HTTPRequest::GetFile`";
  time_row.ref_label = "`curl -s -o`";
  time_row.unit = "s";
  time_row.kind = Row::Kind::kRatioAtMost;
  time_row.target = 1.10;
  time_row.target_text = "ratio <= 1.10";
  if (!server.Start()) {
    Fail(&time_row, "the file server did not start");
    g_rows.push_back(time_row);
    return;
  }
  std::vector<Row> rss_rows;
  for (int64_t size : sizes) {
    const std::string name = "file_" + std::to_string(size);
    Progress("download: writing a " + SizeText(size) + " test file");
    if (!WriteTestFile(srv + name, size)) {
      Fail(&time_row, "cannot write the test file");
      break;
    }
    Row rss;
    rss.benchmark = "Download " + SizeText(size) + ": peak RSS";
    rss.ours_label = "`GetFile` process (VmHWM)";
    rss.ref_label = "`curl` process (max RSS)";
    rss.unit = "MiB";
    rss.kind = Row::Kind::kAbsoluteBelow;
    rss.target = 16;
    rss.target_text = "< 16 MiB";
    Row size_time;
    const bool timed = size == sizes.back();
    Row& times = timed ? time_row : size_time;
    const int runs = cfg.smoke ? 1 : cfg.runs;
    for (int run = 0; run < runs; ++run) {
      Progress(StrFormat("download %s run %d/%d", SizeText(size).c_str(), run + 1, runs));
      // Each download starts with nothing left to write back from the one
      // before (curl's file is not synced when it ends).
      ::sync();
      // Ours: a child process per download, so its memory is its own.
      ChildResult ours = RunChild({cfg.self, "--download-child", server.host(), "/" + name, dl,
                                   "ours.bin", ini},
                                  NoProxy(), 600, true);
      std::error_code ec;
      auto got = fs::file_size(dl + "ours.bin", ec);
      if (ours.exit_code != 0 || ec || static_cast<int64_t>(got) != size) {
        Fail(&rss, "GetFile did not deliver the whole file (exit " + std::to_string(ours.exit_code) +
                       ")");
      } else {
        long hwm = 0;
        if (auto at = ours.output.find("vmhwm_kb="); at != std::string::npos)
          hwm = std::strtol(ours.output.c_str() + at + 9, nullptr, 10);
        rss.ours.push_back(hwm / 1024.0);
        times.ours.push_back(ours.seconds);
      }
      fs::remove(dl + "ours.bin", ec);
      if (!cfg.curl.empty()) {
        ::sync();
        ChildResult ref = RunChild({cfg.curl, "-s", "--noproxy", "*", "-o", dl + "curl.bin",
                                    "http://" + server.host() + "/" + name},
                                   NoProxy(), 600);
        got = fs::file_size(dl + "curl.bin", ec);
        if (ref.exit_code != 0 || ec || static_cast<int64_t>(got) != size) {
          Fail(&rss, "curl did not fetch the whole file");
        } else {
          rss.ref.push_back(ref.max_rss_kb / 1024.0);
          times.ref.push_back(ref.seconds);
        }
        fs::remove(dl + "curl.bin", ec);
      }
    }
    if (!timed) {
      rss.note = StrFormat("Time at this size: ours %.3f s, curl %.3f s (medians).",
                           Median(size_time.ours), Median(size_time.ref));
    }
    rss_rows.push_back(rss);
    std::error_code ec;
    fs::remove(srv + name, ec);
  }
  server.Stop();
  // "The same for both sizes": the peak may not grow with the file.
  if (rss_rows.size() == 2 && !rss_rows[0].ours.empty() && !rss_rows[1].ours.empty()) {
    double growth = rss_rows[1].ours_median() - rss_rows[0].ours_median();
    rss_rows[1].note += StrFormat(" Growth over the smaller file: %+.2f MiB (target: the same).",
                                  growth);
    if (growth > 1.0) {
      rss_rows[1].note += " NOT the same.";
    }
  }
  time_row.note = "Both fetch the file over one connection from the same loopback server, ours "
                  "then curl in each pair. Ours also writes it under a temporary name, `fsync`s "
                  "it and renames it into place; curl only writes it.";
  g_rows.push_back(time_row);
  for (Row& r : rss_rows) g_rows.push_back(r);
}

// ---- Resume ---------------------------------------------------------------------------

// A download killed at 90 % and started again, against the same download
// whole, both from the simulator answering ranges.
void BenchResume(const Config& cfg, const WorkDir& work) {
  const int64_t size = cfg.smoke ? 8 * kMiB : 1024 * kMiB;
  Row row;
  row.benchmark = "Resume after a kill at 90 % of " + SizeText(size);
  row.ours_label = "the download started again";
  row.ref_label = "the whole download";
  row.unit = "s";
  row.kind = Row::Kind::kRatioAtMost;
  row.target = 0.2;
  row.target_text = "ratio <= 0.2";
  const std::string root = work / "resume/";
  const std::string dl = root + "dl/";
  fs::create_directories(dl);
  const std::string ini = root + "resume.ini";
  WriteFile(ini, "[velk]\nlog_path=" + root + "log.txt\n");
  const std::string source = root + "source.bin";
  sim::Simulator sim;
  if (!WriteTestFile(source, size) || !sim.Start()) {
    return Abandon(std::move(row), "cannot write the test file or start the simulator");
  }
  sim.SetCheckToken(false);
  sim.SetRanges(sim::Ranges::kAnswer);
  // The tiny smoke file would be whole before it could be cut.
  if (cfg.smoke) sim.SetFault(sim::Endpoint::kGetFile, {.bytes_per_second = 16 * kMiB});
  sim.AddAccount(kResumeSerial);
  sim::Delivery d = sim::MakeDelivery("resume.bin", "", CurrentTime());
  d.content_path = source;
  sim.AddDelivery(kResumeSerial, d);
  const std::string path =
      std::string("/pub/getfile.aspx?sn=") + kResumeSerial + "&file=resume.bin&id=0BE7C4A1";
  const std::vector<std::string> child = {cfg.self, "--download-child", sim.host(), path, dl,
                                          "resume.bin", ini};
  std::error_code ec;
  auto whole = [&] { return static_cast<int64_t>(fs::file_size(dl + "resume.bin", ec)) == size; };
  const int runs = cfg.smoke ? 1 : cfg.runs;
  for (int run = 0; run < runs; ++run) {
    Progress(StrFormat("resume run %d/%d", run + 1, runs));
    fs::remove_all(dl, ec);
    fs::create_directories(dl);
    // What earlier work left to write back (the previous benchmark's 1 GiB)
    // is written first, so it is counted in neither download.
    ::sync();
    ChildResult full = RunChild(child, NoProxy(), 600);
    if (full.exit_code != 0 || !whole()) {
      Fail(&row, "the whole download failed");
      break;
    }
    fs::remove_all(dl, ec);
    fs::create_directories(dl);
    ::sync();
    // Killed once the partial file holds 90 %; what it leaves unwritten
    // is the resumed download's to write.
    Background cut;
    if (!cut.Start(child, NoProxy())) {
      Fail(&row, "the download to be killed did not start");
      break;
    }
    const std::string partial = dl + "TEMP/resume.bin";
    const double until = NowSeconds() + 600;
    while (NowSeconds() < until &&
           static_cast<int64_t>(fs::file_size(partial, ec)) < size / 10 * 9 && !whole()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cut.Stop(SIGKILL, 10);
    const int64_t held = static_cast<int64_t>(fs::file_size(partial, ec));
    if (ec || held >= size) {
      Fail(&row, "the download was not cut part way");
      break;
    }
    ChildResult again = RunChild(child, NoProxy(), 600);
    if (again.exit_code != 0 || !whole()) {
      Fail(&row, "the resumed download failed");
      break;
    }
    row.ours.push_back(again.seconds);
    row.ref.push_back(full.seconds);
    if (run == 0) {
      row.note = StrFormat("Killed with %.0f %% held (first run); ", 100.0 * static_cast<double>(held) / static_cast<double>(size));
    }
  }
  const auto asked = sim.Requests();
  int ranged = 0;
  for (const auto& r : asked) ranged += r.status == 206;
  row.note += StrFormat("the simulator answered %d range request(s) with 206. Both include "
                        "the `fsync` before the rename.",
                        ranged);
  fs::remove_all(root, ec);
  g_rows.push_back(row);
}

// ---- Inbox passes ------------------------------------------------------------------

constexpr char kSerial[] = "5550001";

// The held pass's floor: each record read once, as a program that knew
// their names would (fopen, one fread of up to 4 KiB).
bool ReadEachOnce(const std::vector<std::string>& metas) {
  char buf[4096];
  size_t total = 0;
  for (const std::string& path : metas) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    total += std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
  }
  benchmark::DoNotOptimize(total);
  return total > 0;
}

// Times the held pass of `account` (whose server is `sim`) against its
// floor, both the same work but for the reply: the inbox reply the
// simulator gives is fetched once and then served from memory by a plain
// file server (as a web server serves a file), so ours is the client's
// whole cycle and not the simulator's building of the reply. The cycle
// against the simulator itself is timed too and given in the note.
void TimeHeldPass(const Config& cfg, Row* row, sim::Simulator& sim, const std::string& serial,
                  const std::string& dir, const std::string& root,
                  const std::vector<std::string>& metas) {
  const std::optional<std::string> reply = RequestInbox(
      sim.host(), "", StrFormat("/pub/inbox.aspx?sn=%s&id=%s&token=%s", serial.c_str(),
                                MachineId().c_str(), RequestToken().c_str()),
      nullptr);
  if (!reply) return Fail(row, "the inbox reply could not be fetched");
  fs::create_directories(root + "reply");
  WriteFile(root + "reply/inbox.xml", *reply);
  FileServer server(root + "reply/");
  server.Route("/pub/inbox.aspx", "inbox.xml");
  if (!server.Start()) return Fail(row, "the reply server did not start");
  AccountRecord account = MakeAccount(serial, server.host(), dir);
  RunPair(
      cfg, row,
      [&] {
        const int before = server.served();
        RunAccountCycle(account);
        return server.served() == before + 1 && server.refused() == 0;
      },
      [&] { return ReadEachOnce(metas); });
  server.Stop();
  // The same cycle against the simulator, which builds the reply each time.
  AccountRecord simulated = MakeAccount(serial, sim.host(), dir);
  std::vector<double> with_sim;
  for (int r = 0; r < (cfg.smoke ? 1 : 5) && !row->failed; ++r) {
    sim.ClearRequests();
    const double t0 = NowSeconds();
    RunAccountCycle(simulated);
    with_sim.push_back((NowSeconds() - t0) * 1e3);
    if (sim.CountRequests(sim::Endpoint::kGetFile) != 0) return Fail(row, "a held file was fetched");
  }
  row->note = StrFormat(
      "Ours: the client's whole account cycle (the inbox request, reading the %.1f MiB reply, "
      "recording and planning each delivery, the expiry check), the reply served from memory on "
      "loopback. The floor reads each record once and does nothing else: no reply, no "
      "decisions. Against the simulator, which builds the reply at each request: %.1f ms "
      "(median of %zu cycles after the pairs, %.2fx the floor's median).",
      static_cast<double>(reply->size()) / kMiB, Median(with_sim), with_sim.size(),
      Median(with_sim) / std::max(1e-9, row->ref_median()));
}

// The row of a held pass over `count` deliveries against its floor.
Row HeldRow(int count) {
  Row row;
  row.benchmark = StrFormat("Inbox pass, all held (%d deliveries)", count);
  row.ours_label = "`RunAccountCycle`";
  row.ref_label = "read every `.meta` once";
  row.unit = "ms";
  row.kind = Row::Kind::kRatioAtMost;
  row.target = 2;
  row.target_text = "ratio <= 2";
  return row;
}

void BenchInboxHeld(const Config& cfg, const WorkDir& work) {
  const int count = cfg.smoke ? 50 : 5000;
  Row row = HeldRow(count);

  const std::string root = work / "held/";
  const std::string dir = root + "content/";
  fs::create_directories(dir);
  ClientSetup setup(root);
  sim::Simulator sim;
  if (!sim.Start()) {
    return Abandon(std::move(row), "the simulator did not start");
  }
  sim.AddAccount(kSerial);
  const std::string content(1024, 'x');
  std::vector<std::string> metas;
  for (int i = 0; i < count; ++i) {
    std::string name = StrFormat("held_%05d.mp3", i);
    sim.AddDelivery(kSerial, sim::MakeDelivery(name, content, CurrentTime()));
    metas.push_back(dir + "META/" + name + ".meta");
  }
  AccountRecord account = MakeAccount(kSerial, sim.host(), dir);
  Progress(StrFormat("inbox-held: first pass fetches the %d files", count));
  RunAccountCycle(account);
  if (sim.CountRequests(sim::Endpoint::kGetFile) != count) {
    return Abandon(std::move(row), "the first pass did not fetch every file");
  }
  sim.ClearRequests();
  Progress("inbox-held: timing");
  TimeHeldPass(cfg, &row, sim, kSerial, dir, root, metas);
  g_rows.push_back(row);
}

// The child side of the inbox reply benchmark: one account inbox request,
// then the resident set size before it and the peak after it.
int InboxReplyChild(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string root = argv[2], server = argv[3];
  ClientSetup setup(root);
  AccountRecord account = MakeAccount(kSerial, server, root + "content/");
  InboxLists lists;
  const long before = ProcessRssKb(getpid());
  const bool ok = RequestAccountInbox(account, &lists);
  std::printf("before_kb=%ld vmhwm_kb=%ld deliveries=%zu\n", before, ProcessRssKb(getpid(), true),
              lists.deliveries.size());
  return ok ? 0 : 1;
}

void BenchInboxReply(const Config& cfg, const WorkDir& work) {
  const int64_t size = cfg.smoke ? 4 * kMiB : 60 * kMiB;
  constexpr int kDeliveries = 100;
  Row row;
  row.benchmark = "Inbox reply of " + SizeText(size) + ": peak memory";
  row.ours_label = "`RequestAccountInbox` process: peak RSS growth / reply size";
  row.unit = "x";
  row.kind = Row::Kind::kAbsoluteBelow;
  row.target = 3;
  row.target_text = "< 3x the reply";
  const std::string root = work / "reply/";
  fs::create_directories(root + "content");
  sim::Simulator sim;
  if (!sim.Start()) {
    return Abandon(std::move(row), "the simulator did not start");
  }
  sim.AddAccount(kSerial);
  for (int i = 0; i < kDeliveries; ++i) {
    sim.AddDelivery(kSerial, sim::MakeDelivery(StrFormat("reply_%03d.mp3", i), "x", CurrentTime()));
  }
  // The reply is padded inside its files element, so every copy the
  // reader could make of it is as large as the reply.
  sim::Fault pad;
  pad.pad_body_bytes = size;
  sim.SetFault(sim::Endpoint::kInbox, pad);
  const int runs = cfg.smoke ? 1 : cfg.runs;
  for (int run = 0; run < runs; ++run) {
    Progress(StrFormat("inbox-reply %s run %d/%d", SizeText(size).c_str(), run + 1, runs));
    fs::remove_all(root + "content");
    fs::create_directories(root + "content");
    ChildResult child =
        RunChild({cfg.self, "--inbox-reply-child", root, sim.host()}, NoProxy(), 300, true);
    long before = 0, peak = 0, deliveries = 0;
    if (auto at = child.output.find("before_kb="); at != std::string::npos)
      before = std::strtol(child.output.c_str() + at + 10, nullptr, 10);
    if (auto at = child.output.find("vmhwm_kb="); at != std::string::npos)
      peak = std::strtol(child.output.c_str() + at + 9, nullptr, 10);
    if (auto at = child.output.find("deliveries="); at != std::string::npos)
      deliveries = std::strtol(child.output.c_str() + at + 11, nullptr, 10);
    if (child.exit_code != 0 || deliveries != kDeliveries || peak <= 0) {
      Fail(&row, StrFormat("the inbox was not read whole (exit %d, %ld deliveries)",
                           child.exit_code, deliveries));
      break;
    }
    row.ours.push_back((peak - before) * 1024.0 / static_cast<double>(size));
  }
  row.note = StrFormat(
      "The reply is %d deliveries padded to %s inside its files element; the figure is the "
      "child process's peak RSS (VmHWM) less its RSS before the request, divided by the reply's "
      "size. Replies over 64 MiB are refused unread.",
      kDeliveries, SizeText(size).c_str());
  g_rows.push_back(row);
}

// ---- Inbox bookkeeping at scale ----------------------------------------------------

// Gives the account `serial` of `sim` an inbox of `count` deliveries of
// one byte that `dir` holds already, each in its revision with its record,
// and whose receipts the server has: the client's own recording step writes
// the records (one inbox request, in this process), the files are written
// directly. So a cycle over it does the whole bookkeeping of every delivery
// (reading the reply, recording, planning, the expiry check) and fetches
// nothing. False when the inbox was not read whole.
bool MakeHeldInbox(sim::Simulator& sim, const std::string& serial, const std::string& dir,
                   int count) {
  fs::create_directories(dir);
  sim.AddAccount(serial);
  const int64_t now = CurrentTime();
  for (int i = 0; i < count; ++i) {
    sim::Delivery d = sim::MakeDelivery(StrFormat("held_%06d.mp3", i), "x", now);
    d.status = kDeliveryHeld;
    sim.AddDelivery(serial, std::move(d));
  }
  AccountRecord account = MakeAccount(serial, sim.host(), dir);
  {
    InboxLists lists;
    if (!RequestAccountInbox(account, &lists) ||
        lists.deliveries.size() != static_cast<size_t>(count)) {
      return false;
    }
  }
  for (int i = 0; i < count; ++i) WriteFile(dir + StrFormat("held_%06d.mp3", i), "x");
  ::sync();
  return true;
}

// The child side of the inbox memory benchmark: one account cycle over the
// held inbox, then the resident set size before it, the peak after it and
// the deliveries the cycle counted.
int InboxCycleChild(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string root = argv[2], server = argv[3], dir = argv[4];
  ReturnLargeBlocksWhenFreed();  // as the service does at start
  ClientSetup setup(root);
  AccountRecord account = MakeAccount(kSerial, server, dir);
  {
    // What any request costs once (the HTTP library's set-up) is not the
    // deliveries': an inbox request for an account the server does not
    // know comes first.
    InboxAnswer answer;
    (void)RequestInbox(server, "", "/pub/inbox.aspx?sn=5550999&id=" + MachineId() +
                                       "&token=" + RequestToken(), &answer);
  }
  const long before = ProcessRssKb(getpid());
  RunAccountCycle(account);
  std::printf("before_kb=%ld vmhwm_kb=%ld deliveries=%s\n", before, ProcessRssKb(getpid(), true),
              account.lastfilecount.c_str());
  return 0;
}

void BenchInboxMemory(const Config& cfg, const WorkDir& work) {
  const int count = cfg.smoke ? 1000 : 100000;
  Row peak_row;
  peak_row.benchmark = StrFormat("Inbox of %d deliveries: peak memory", count);
  peak_row.ours_label = "`RunAccountCycle` process: peak RSS less the reply's size";
  peak_row.unit = "MiB";
  peak_row.kind = Row::Kind::kAbsoluteAtMost;
  peak_row.target = 32;
  peak_row.target_text = "<= 32 MiB";
  Row per_row;
  per_row.benchmark = StrFormat("Inbox of %d deliveries: bytes per delivery", count);
  per_row.ours_label = "peak RSS growth less the reply's size, per delivery";
  per_row.unit = "B";
  per_row.kind = Row::Kind::kAbsoluteBelow;
  per_row.target = 200;
  per_row.target_text = "< 200 B";

  const std::string root = work / "inbox-mem/";
  const std::string dir = root + "content/";
  fs::create_directories(root);
  sim::Simulator sim;
  if (!sim.Start()) {
    Abandon(std::move(per_row), "the simulator did not start");
    return Abandon(std::move(peak_row), "the simulator did not start");
  }
  size_t reply_size = 0;
  {
    ClientSetup setup(root + "setup/");
    Progress(StrFormat("inbox-mem: %d held deliveries", count));
    if (!MakeHeldInbox(sim, kSerial, dir, count)) {
      Abandon(std::move(per_row), "the held inbox could not be made");
      return Abandon(std::move(peak_row), "the held inbox could not be made");
    }
    InboxAnswer answer;
    const std::optional<std::string> reply =
        RequestInbox(sim.host(), "", StrFormat("/pub/inbox.aspx?sn=%s&id=%s&token=%s", kSerial,
                                               MachineId().c_str(), RequestToken().c_str()),
                     &answer);
    reply_size = reply ? reply->size() : 0;
    // The first cycle after the set-up writes what the records lack (the
    // play length of each file); the measured cycles find them whole.
    AccountRecord account = MakeAccount(kSerial, sim.host(), dir);
    RunAccountCycle(account);
  }
  if (reply_size == 0) {
    Abandon(std::move(per_row), "the inbox reply could not be measured");
    return Abandon(std::move(peak_row), "the inbox reply could not be measured");
  }
  const int runs = cfg.smoke ? 1 : cfg.runs;
  for (int run = 0; run < runs; ++run) {
    Progress(StrFormat("inbox-mem run %d/%d", run + 1, runs));
    sim.ClearRequests();
    ChildResult child =
        RunChild({cfg.self, "--inbox-cycle-child", root + "child/", sim.host(), dir}, NoProxy(),
                 600, true);
    long before = 0, peak = 0, deliveries = 0;
    if (auto at = child.output.find("before_kb="); at != std::string::npos)
      before = std::strtol(child.output.c_str() + at + 10, nullptr, 10);
    if (auto at = child.output.find("vmhwm_kb="); at != std::string::npos)
      peak = std::strtol(child.output.c_str() + at + 9, nullptr, 10);
    if (auto at = child.output.find("deliveries="); at != std::string::npos)
      deliveries = std::strtol(child.output.c_str() + at + 11, nullptr, 10);
    if (child.exit_code != 0 || deliveries != count || peak <= 0 ||
        sim.CountRequests(sim::Endpoint::kGetFile) != 0 ||
        sim.CountRequests(sim::Endpoint::kConfirm) != 0) {
      const std::string why = StrFormat(
          "the cycle did not hold its inbox (exit %d, %ld deliveries, %d fetched, %d confirmed)",
          child.exit_code, deliveries, sim.CountRequests(sim::Endpoint::kGetFile),
          sim.CountRequests(sim::Endpoint::kConfirm));
      Fail(&peak_row, why);
      Fail(&per_row, why);
      break;
    }
    const double reply = static_cast<double>(reply_size);
    peak_row.ours.push_back((peak * 1024.0 - reply) / kMiB);
    per_row.ours.push_back(((peak - before) * 1024.0 - reply) / count);
  }
  const std::string chosen = StrFormat(
      "The inbox holds %d deliveries of one byte, all held already with their records and "
      "confirmed on the server, so the cycle reads the whole reply (%.1f MiB), records, plans and "
      "checks the expiry of every delivery and fetches nothing; it runs in a child process.",
      count, static_cast<double>(reply_size) / kMiB);
  peak_row.note = chosen + " The figure is its peak RSS (VmHWM) less the reply's size.";
  per_row.note = chosen + " The figure is its peak RSS less its RSS before the cycle and less the "
                          "reply's size, divided by the deliveries.";
  g_rows.push_back(peak_row);
  g_rows.push_back(per_row);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The whole client as a process over an inbox of new files: `dozurav
// -debug` with one account whose server offers `count` small files it has
// none of. The idle footprint is the RSS of a client whose first pass met
// an empty inbox; the large pass is the first pass of a second start, and
// its figures are the peak RSS (VmHWM) and the RSS once the pass is over.
void BenchInboxProcessMemory(const Config& cfg, const WorkDir& work) {
  const int count = cfg.smoke ? 1000 : 100000;
  Row peak_row;
  peak_row.benchmark = StrFormat("Inbox of %d new files, whole process: peak memory", count);
  peak_row.ours_label = "`dozurav -debug`: peak RSS less the reply's size";
  peak_row.unit = "MiB";
  peak_row.kind = Row::Kind::kAbsoluteAtMost;
  peak_row.target = 64;
  peak_row.target_text = "<= 64 MiB";
  Row after_row;
  after_row.benchmark = StrFormat("Inbox of %d new files, whole process: memory kept", count);
  after_row.ours_label = "RSS after the pass less the idle footprint";
  after_row.unit = "MiB";
  after_row.kind = Row::Kind::kAbsoluteAtMost;
  after_row.target = 16;
  after_row.target_text = "<= 16 MiB";
  auto abandon = [&](const std::string& why) {
    Abandon(std::move(after_row), why);
    Abandon(std::move(peak_row), why);
  };

  const std::string root = work / "inbox-process/";
  for (const char* dir : {"BIN", "WWW", "content"}) fs::create_directories(root + dir);
  std::error_code ec;
  fs::copy_file(cfg.dozurav, root + "BIN/dozurav", ec);
  sim::Simulator sim;
  if (ec || !sim.Start()) return abandon("cannot set up the client's directories or the simulator");
  sim.AddAccount(kSerial);
  CAcctList accounts;
  {
    MutexLock lock(accounts.mutex());
    (void)accounts.Add({.network = "Bench Net",
                        .serial = kSerial,
                        .server1 = sim.host(),
                        .code = "01BN",
                        .contentpath = root + "content/"});
  }
  const int port = FreeLoopbackPort();
  WriteFile(root + "VELK.INI", "[velk]\nlog_path=" + root + "log.txt\nfinal_file_path=" + root +
                                   "DATA/\nbaseport=" + std::to_string(port) +
                                   "\nnulligate_encryption=true\nmin_free_mb=0\n");
  EnvChanges env = NoProxy();
  env.emplace_back("VELK_INI", root + "VELK.INI");
  auto write_store = [&] {
    MutexLock lock(accounts.mutex());
    WriteFile(root + "WWW/accounts.xml", AccountsDocument(accounts));
  };
  // The first pass of a start: its inbox request, then its line in the log.
  auto first_pass_done = [&](double timeout_s) {
    return sim.WaitForRequests(sim::Endpoint::kInbox, 1, static_cast<int>(timeout_s * 1000)) &&
           WaitFor(timeout_s, [&] {
             const std::string log = ReadFile(root + "log.txt");
             return log.find("Inbox finished:") != std::string::npos ||
                    log.find("No files downloaded.") != std::string::npos;
           });
  };

  const int runs = cfg.smoke ? 1 : std::max(1, cfg.runs / 2);
  for (int run = 0; run < runs; ++run) {
    // The idle footprint: a start whose first pass finds nothing.
    Progress(StrFormat("inbox-process run %d/%d: the idle footprint", run + 1, runs));
    for (const sim::Delivery& d : sim.Deliveries(kSerial)) sim.RemoveDelivery(kSerial, d.id);
    fs::remove_all(root + "content", ec);
    fs::create_directories(root + "content");
    write_store();
    WriteFile(root + "log.txt", "");
    sim.ClearRequests();
    Background idle;
    if (!idle.Start({root + "BIN/dozurav", "-debug"}, env) || !first_pass_done(60)) {
      return abandon("the client's first pass over an empty inbox did not end");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its saves after the pass
    const long idle_kb = ProcessRssKb(idle.pid());
    if (!idle.Stop(SIGINT, 30)) return abandon("the client did not stop on SIGINT");

    // The large pass.
    Progress(StrFormat("inbox-process run %d/%d: %d new files", run + 1, runs, count));
    for (int i = 0; i < count; ++i) {
      sim.AddDelivery(kSerial, sim::MakeDelivery(StrFormat("new_%06d.mp3", i),
                                                 StrFormat("content of file %06d", i),
                                                 static_cast<int64_t>(std::time(nullptr))));
    }
    size_t reply_size = 0;
    {
      ClientSetup setup(root + "setup/");
      InboxAnswer answer;
      const std::optional<std::string> reply = RequestInbox(
          sim.host(), "", StrFormat("/pub/inbox.aspx?sn=%s&id=%s&token=%s", kSerial,
                                    MachineId().c_str(), RequestToken().c_str()),
          &answer);
      reply_size = reply ? reply->size() : 0;
    }
    write_store();
    WriteFile(root + "log.txt", "");
    sim.ClearRequests();
    Background client;
    if (reply_size == 0 || !client.Start({root + "BIN/dozurav", "-debug"}, env) ||
        !first_pass_done(cfg.smoke ? 120 : 1800) ||
        sim.CountRequests(sim::Endpoint::kConfirm) < count) {
      return abandon(StrFormat("the pass over the new files did not end with every receipt (%d "
                               "of %d confirmed)",
                               sim.CountRequests(sim::Endpoint::kConfirm), count));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after_kb = ProcessRssKb(client.pid());
    const long peak_kb = ProcessRssKb(client.pid(), true);
    if (!client.Stop(SIGINT, 60)) return abandon("the client did not stop on SIGINT");
    peak_row.ours.push_back((peak_kb * 1024.0 - static_cast<double>(reply_size)) / kMiB);
    after_row.ours.push_back((after_kb - idle_kb) / 1024.0);
    peak_row.note = StrFormat("One account, %d files of about 20 bytes, none held; the reply is "
                              "%.1f MiB; the last run's peak RSS %.1f MiB.",
                              count, static_cast<double>(reply_size) / kMiB, peak_kb / 1024.0);
    after_row.note = StrFormat("The same runs: idle footprint %.1f MiB (a start whose first pass "
                               "met an empty inbox), RSS after the large pass %.1f MiB.",
                               idle_kb / 1024.0, after_kb / 1024.0);
  }
  g_rows.push_back(peak_row);
  g_rows.push_back(after_row);
  fs::remove_all(root, ec);
}

void BenchInboxScale(const Config& cfg, const WorkDir& work) {
  const std::vector<int> counts =
      cfg.smoke ? std::vector<int>{100, 1000} : std::vector<int>{1000, 10000, 100000};
  const std::string root = work / "inbox-scale/";
  fs::create_directories(root);
  ClientSetup setup(root);
  sim::Simulator sim;
  std::vector<Row> rows(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    Row& row = rows[i];
    row.benchmark = StrFormat("Inbox pass, time per delivery (%d deliveries)", counts[i]);
    row.ours_label = "`RunAccountCycle` / deliveries";
    row.unit = "us";
    if (i > 0) {
      row.ref_label = StrFormat("the same at %d", counts[0]);
      row.kind = Row::Kind::kRatioAtMost;
      row.target = 1.5;
      row.target_text = "ratio <= 1.5";
    } else {
      row.target_text = "—";  // the base of the others
    }
  }
  if (!sim.Start()) {
    for (Row& row : rows) Abandon(std::move(row), "the simulator did not start");
    return;
  }
  const int runs = cfg.smoke ? 1 : cfg.runs;
  std::vector<std::vector<double>> per_delivery(counts.size());
  std::vector<AccountRecord> accounts;
  for (size_t i = 0; i < counts.size(); ++i) {
    const int count = counts[i];
    const std::string serial = StrFormat("55510%02d", static_cast<int>(i));
    const std::string dir = root + StrFormat("content%d/", count);
    Progress(StrFormat("inbox-scale: %d held deliveries", count));
    if (!MakeHeldInbox(sim, serial, dir, count)) {
      for (Row& row : rows) Abandon(std::move(row), "a held inbox could not be made");
      return;
    }
    accounts.push_back(MakeAccount(serial, sim.host(), dir));
    RunAccountCycle(accounts.back());  // untimed: the first cycle after the set-up
  }
  // Interleaved: each run times every size once, so a slow moment of the
  // machine falls on one run of each rather than on one size.
  for (int run = 0; run < runs; ++run) {
    Progress(StrFormat("inbox-scale run %d/%d", run + 1, runs));
    for (size_t i = 0; i < counts.size(); ++i) {
      sim.ClearRequests();
      ::sync();
      const double start = NowSeconds();
      RunAccountCycle(accounts[i]);
      const double seconds = NowSeconds() - start;
      if (sim.CountRequests(sim::Endpoint::kGetFile) != 0 ||
          sim.CountRequests(sim::Endpoint::kInbox) != 1 ||
          accounts[i].lastfilecount.str() != std::to_string(counts[i])) {
        for (Row& row : rows) Abandon(std::move(row), "a cycle did not hold its inbox");
        return;
      }
      per_delivery[i].push_back(seconds * 1e6 / counts[i]);
    }
  }
  std::error_code ec;
  for (int count : counts) fs::remove_all(root + StrFormat("content%d/", count), ec);
  for (size_t i = 0; i < counts.size(); ++i) {
    rows[i].ours = per_delivery[i];
    if (i > 0) rows[i].ref = per_delivery[0];
    rows[i].note = StrFormat(
        "Wall time of one account cycle over an inbox of %d deliveries of one byte, all held "
        "already with their records and confirmed on the server (the cycle reads the reply, "
        "records, plans and checks the expiry of every delivery, and fetches nothing), divided by "
        "the deliveries; it includes the simulator building and sending the reply on loopback.",
        counts[i]);
    if (i > 0) rows[i].note += StrFormat(" The reference is the %d-delivery figure.", counts[0]);
    g_rows.push_back(rows[i]);
  }
}

void BenchInboxHeldMany(const Config& cfg, const WorkDir& work) {
  const int count = cfg.smoke ? 500 : 50000;
  Row row = HeldRow(count);
  const std::string root = work / "held-many/";
  const std::string dir = root + "content/";
  fs::create_directories(root);
  ClientSetup setup(root);
  sim::Simulator sim;
  if (!sim.Start()) {
    return Abandon(std::move(row), "the simulator did not start");
  }
  Progress(StrFormat("inbox-held-many: %d held deliveries", count));
  if (!MakeHeldInbox(sim, kSerial, dir, count)) {
    return Abandon(std::move(row), "the held inbox could not be made");
  }
  std::vector<std::string> metas;
  for (int i = 0; i < count; ++i) metas.push_back(dir + StrFormat("META/held_%06d.mp3.meta", i));
  AccountRecord account = MakeAccount(kSerial, sim.host(), dir);
  RunAccountCycle(account);  // untimed: the first cycle after the set-up
  sim.ClearRequests();
  Progress("inbox-held-many: timing");
  TimeHeldPass(cfg, &row, sim, kSerial, dir, root, metas);
  row.note = StrFormat(
      "The %d deliveries (one byte each) are held with their records and confirmed on the server "
      "(set up by the client's own recording step, the files written directly). ",
      count) + row.note;
  g_rows.push_back(row);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// For profiling the held pass (under `valgrind --tool=callgrind`, or
// perf): `dozbench --profile-held COUNT CYCLES` sets up a held inbox of
// COUNT deliveries served from memory, runs one cycle untimed, then CYCLES
// cycles, with callgrind's counts zeroed before them and written after them
// (so the dump holds the cycles alone, every thread of the process), and
// prints the wall time of each cycle.
int ProfileHeld(int argc, char** argv) {
  if (argc != 4) return 2;
  const int count = std::atoi(argv[2]), cycles = std::atoi(argv[3]);
  WorkDir work;
  const std::string root = work / "profile/";
  const std::string dir = root + "content/";
  fs::create_directories(root);
  ClientSetup setup(root);
  sim::Simulator sim;
  if (count <= 0 || cycles <= 0 || !sim.Start() || !MakeHeldInbox(sim, kSerial, dir, count)) {
    return 1;
  }
  const std::optional<std::string> reply = RequestInbox(
      sim.host(), "", StrFormat("/pub/inbox.aspx?sn=%s&id=%s&token=%s", kSerial,
                                MachineId().c_str(), RequestToken().c_str()));
  if (!reply) return 1;
  fs::create_directories(root + "reply");
  WriteFile(root + "reply/inbox.xml", *reply);
  FileServer server(root + "reply/");
  server.Route("/pub/inbox.aspx", "inbox.xml");
  if (!server.Start()) return 1;
  AccountRecord account = MakeAccount(kSerial, server.host(), dir);
  RunAccountCycle(account);  // the first cycle after the set-up writes what the records lack
  // The processor time of the whole process (every thread), user and system.
  // The processor time of the whole process (every thread), user and
  // system, its minor page faults and its context switches.
  struct Usage {
    double user = 0, system = 0, faults = 0, switches = 0;
  };
  auto usage = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return Usage{
        static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
        static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6,
        static_cast<double>(u.ru_minflt), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  };
  auto report = [&](const char* what, const std::function<bool()>& fn) {
    std::vector<double> wall;
    const Usage a = usage();
    for (int i = 0; i < cycles; ++i) {
      const double t0 = NowSeconds();
      if (!fn()) return false;
      wall.push_back((NowSeconds() - t0) * 1e3);
    }
    const Usage b = usage();
    std::printf("%s: wall %.2f ms (median of %d); per run: user %.2f ms, system %.2f ms, %.0f page "
                "faults, %.0f context switches\n",
                what, Median(wall), cycles, (b.user - a.user) * 1e3 / cycles,
                (b.system - a.system) * 1e3 / cycles, (b.faults - a.faults) / cycles,
                (b.switches - a.switches) / cycles);
    return true;
  };
  CALLGRIND_ZERO_STATS;
  const bool ok = report("held pass", [&] {
    RunAccountCycle(account);
    return true;
  });
  CALLGRIND_DUMP_STATS_AT("held pass");
  std::vector<std::string> metas;
  for (int i = 0; i < count; ++i) metas.push_back(dir + StrFormat("META/held_%06d.mp3.meta", i));
  if (!ok || !report("floor (each record read once)", [&] { return ReadEachOnce(metas); })) return 1;
  return server.refused() == 0 ? 0 : 1;
}

void BenchInboxNew(const Config& cfg, const WorkDir& work) {
  const int count = cfg.smoke ? 20 : 500;
  const int64_t size = 100 * 1024;
  Row row;
  row.benchmark = StrFormat("Inbox pass, all new (%d files of 100 KiB)", count);
  row.ours_label = "`RunAccountCycle`";
  row.ref_label = "`curl` fetching the same URLs one by one, then `fsync` of each file";
  row.unit = "s";
  row.kind = Row::Kind::kRatioAtMost;
  row.target = 1.0;
  row.target_text = "ratio <= 1.0";

  const std::string root = work / "new/";
  const std::string dir = root + "content/";
  const std::string curl_dir = root + "curl/";
  fs::create_directories(dir);
  ClientSetup setup(root);
  const std::string source = root + "source.mp3";
  WriteTestFile(source, size);
  sim::Simulator sim;
  if (!sim.Start()) {
    return Abandon(std::move(row), "the simulator did not start");
  }
  sim.SetKeepAlive(true);
  sim.AddAccount(kSerial);
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) {
    sim::Delivery d = sim::MakeDelivery(StrFormat("new_%05d.mp3", i), "", CurrentTime());
    d.size = std::to_string(size);
    d.content_path = source;
    ids.push_back(sim.AddDelivery(kSerial, d));
  }
  AccountRecord account = MakeAccount(kSerial, sim.host(), dir);
  std::vector<std::string> urls;
  std::vector<double> curl_only;
  const int runs = cfg.smoke ? 1 : cfg.runs;
  for (int run = 0; run < runs; ++run) {
    Progress(StrFormat("inbox-new run %d/%d", run + 1, runs));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (int id : ids) sim.SetDeliveryStatus(kSerial, id, 0);
    sim.ClearRequests();
    ::sync();  // the removal above (and the previous run) written back first
    double start = NowSeconds();
    RunAccountCycle(account);
    double seconds = NowSeconds() - start;
    int fetched = 0;
    for (const auto& r : sim.Requests()) {
      if (r.endpoint != sim::Endpoint::kGetFile || r.status != 200) continue;
      ++fetched;
      if (run == 0) urls.push_back("http://" + sim.host() + r.path + "?" + r.query);
    }
    int held = 0;
    for (int i = 0; i < count; ++i) {
      held += fs::file_size(dir + StrFormat("new_%05d.mp3", i), ec) == static_cast<uintmax_t>(size);
    }
    if (fetched != count || held != count) {
      Fail(&row, StrFormat("the pass fetched %d and holds %d of %d files", fetched, held, count));
      break;
    }
    row.ours.push_back(seconds);

    if (cfg.curl.empty()) continue;
    // The same getfile URLs, one transfer after the other, in one curl process.
    fs::remove_all(curl_dir, ec);
    fs::create_directories(curl_dir);
    std::string list;
    for (size_t i = 0; i < urls.size(); ++i) {
      list += "url = \"" + urls[i] + "\"\noutput = \"" + curl_dir + std::to_string(i) + "\"\n";
    }
    WriteFile(root + "curl.cfg", list);
    ::sync();
    ChildResult ref =
        RunChild({cfg.curl, "-s", "--noproxy", "*", "-K", root + "curl.cfg"}, NoProxy(), 600);
    int got = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
      got += fs::file_size(curl_dir + std::to_string(i), ec) == static_cast<uintmax_t>(size);
    }
    if (ref.exit_code != 0 || got != count) {
      Fail(&row, StrFormat("curl fetched %d of %d files", got, count));
      break;
    }
    // The durable floor: every file curl wrote, flushed to the disk.
    const double sync_start = NowSeconds();
    int synced = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
      const int fd = ::open((curl_dir + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      synced += ::fsync(fd) == 0;
      ::close(fd);
    }
    if (synced != count) {
      Fail(&row, StrFormat("fsync of %d of %d curl files failed", count - synced, count));
      break;
    }
    curl_only.push_back(ref.seconds);
    row.ref.push_back(ref.seconds + NowSeconds() - sync_start);
  }
  std::error_code ec;
  fs::remove_all(curl_dir, ec);
  row.note = StrFormat(
      "Ours also reads the inbox, writes a `.meta` file and sends a receipt per file, with the "
      "same durability (file data before its rename, `.meta` before the receipt); the reference "
      "is one curl process (`-K` list, sequential transfers), then one `fsync` per file. The "
      "simulator keeps connections open for both, as a web server would. curl alone: %.3f s "
      "(median).",
      Median(curl_only));
  g_rows.push_back(row);
}

// ---- The whole client against a real web server ---------------------------------------

// nginx serving the deliveries: the inbox a generated file, each delivery a
// static file picked by the request's `file` argument, each receipt answered
// by a fixed reply. Started in its own prefix under the work directory (its
// own configuration, pid file, logs and temporary folders), on loopback
// only, in the foreground; never the machine's own service.
class Nginx {
 public:
  Nginx(std::string program, std::string root) : program_(std::move(program)), root_(std::move(root)) {}
  ~Nginx() { Stop(); }
  bool Start(const std::string& serial) {
    for (const char* dir : {"logs", "tmp", "files"}) fs::create_directories(root_ + dir);
    port_ = FreeLoopbackPort();
    // The fixed replies of the receipt and of the client's event report.
    auto result = [&](const char* element) {
      return StrFormat(
          "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?>\\r\\n<%s>\\r\\n    "
          "<result>OK</result>\\r\\n    <sn>%s</sn>\\r\\n</%s>\\r\\n",
          element, serial.c_str(), element);
    };
    WriteFile(root_ + "nginx.conf",
              StrFormat("daemon off;\nuser root;\nworker_processes 1;\npid %snginx.pid;\n"
                        "error_log %slogs/error.log;\nevents { worker_connections 256; }\n"
                        "http {\n  access_log %slogs/access.log;\n"
                        "  client_body_temp_path %stmp/body;\n  proxy_temp_path %stmp/proxy;\n"
                        "  fastcgi_temp_path %stmp/fastcgi;\n  uwsgi_temp_path %stmp/uwsgi;\n"
                        "  scgi_temp_path %stmp/scgi;\n  sendfile on;\n  tcp_nopush on;\n"
                        "  server {\n    listen 127.0.0.1:%d;\n"
                        "    location = /pub/inbox.aspx { default_type text/xml; alias %sinbox.xml; }\n"
                        "    location = /pub/getfile.aspx { default_type application/octet-stream; "
                        "root %sfiles; try_files /$arg_file =404; }\n"
                        "    location = /pub/confirm.aspx { default_type text/xml; return 200 \"%s\"; }\n"
                        "    location = /pub/logevent.aspx { default_type text/xml; return 200 \"%s\"; }\n"
                        "    location / { return 404; }\n  }\n}\n",
                        root_.c_str(), root_.c_str(), root_.c_str(), root_.c_str(), root_.c_str(),
                        root_.c_str(), root_.c_str(), root_.c_str(), port_, root_.c_str(),
                        root_.c_str(), result("confirm").c_str(), result("logevent").c_str()));
    WriteFile(root_ + "inbox.xml", "");
    if (!server_.Start({program_, "-p", root_, "-c", root_ + "nginx.conf", "-e",
                        root_ + "logs/error.log"},
                       NoProxy(), root_ + "logs/stdout.log")) {
      return false;
    }
    return WaitFor(10, [&] { return FetchOnce(port_, "/pub/inbox.aspx") >= 0; });
  }
  void Stop() {
    if (server_.running()) server_.Stop(SIGTERM, 10);  // fast shutdown: master and worker end
  }
  std::string host() const { return StrFormat("127.0.0.1:%d", port_); }
  const std::string& root() const { return root_; }
  std::string error_log() const { return ReadFile(root_ + "logs/error.log"); }
  // The access log's lines whose request contains `part`, and those not
  // answered 200 (the log emptied by ClearLog).
  int Count(const std::string& part, bool not_ok = false) const {
    std::istringstream in(ReadFile(root_ + "logs/access.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) == std::string::npos) continue;
      n += !not_ok || line.find("\" 200 ") == std::string::npos;
    }
    return n;
  }
  // The first line of the access log not answered 200.
  std::string FirstRefused() const {
    std::istringstream in(ReadFile(root_ + "logs/access.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("\" 200 ") == std::string::npos) return line;
    }
    return "";
  }
  void ClearLog() const { (void)truncate((root_ + "logs/access.log").c_str(), 0); }

 private:
  std::string program_, root_;
  int port_ = 0;
  Background server_;
};

// `dozurav -debug` started with one account whose inbox on nginx offers
// `count` new files of `size` bytes, timed from the start of the process to
// the end of its first pass (every file in place, every receipt sent),
// against curl fetching the same files from the same server in one process
// and then an `fsync` of each. Pairs of one of each, the side first
// alternating.
void NginxRow(const Config& cfg, const WorkDir& work, const std::string& nginx, int count,
              int64_t size) {
  Row row;
  row.benchmark = count == 1 ? StrFormat("Whole client from nginx: %s download", SizeText(size).c_str())
                             : StrFormat("Whole client from nginx: %d files of %s", count,
                                         SizeText(size).c_str());
  row.ours_label = "`dozurav -debug`, start to the end of its first pass";
  row.ref_label = "`curl` fetching the same files, then `fsync` of each";
  row.unit = "s";
  row.kind = Row::Kind::kRatioAtMost;
  row.target = 1.0;
  row.target_text = "ratio <= 1.0";
  if (nginx.empty() || cfg.curl.empty()) {
    row.note = "Not run: nginx (Debian's nginx-light) or curl is not installed.";
    g_rows.push_back(row);
    return;
  }
  const std::string root = work / StrFormat("nginx-%d/", count);
  for (const char* dir : {"BIN", "WWW", "content", "curl"}) fs::create_directories(root + dir);
  std::error_code ec;
  fs::copy_file(cfg.dozurav, root + "BIN/dozurav", ec);
  Nginx server(nginx, root + "srv/");
  if (ec || !server.Start(kSerial)) {
    return Abandon(std::move(row), "nginx did not start: " + server.error_log());
  }
  // The inbox: the simulator's reply for the same deliveries, generated once.
  const std::string source = root + "source.bin";
  if (!WriteTestFile(source, size)) return Abandon(std::move(row), "cannot write the test file");
  std::vector<std::string> names;
  {
    sim::Simulator sim;
    if (!sim.Start()) return Abandon(std::move(row), "the simulator did not start");
    sim.AddAccount(kSerial);
    for (int i = 0; i < count; ++i) {
      names.push_back(StrFormat("new_%05d.mp3", i));
      sim::Delivery d = sim::MakeDelivery(names.back(), "", CurrentTime());
      d.size = std::to_string(size);
      d.content_path = source;
      sim.AddDelivery(kSerial, d);
      fs::create_hard_link(source, server.root() + "files/" + names.back(), ec);
      if (ec) return Abandon(std::move(row), "cannot link the served files");
    }
    ClientSetup setup(root + "setup/");
    const std::optional<std::string> reply = RequestInbox(
        sim.host(), "", StrFormat("/pub/inbox.aspx?sn=%s&id=%s&token=%s", kSerial,
                                  MachineId().c_str(), RequestToken().c_str()));
    if (!reply) return Abandon(std::move(row), "the inbox could not be generated");
    WriteFile(server.root() + "inbox.xml", *reply);
  }
  CAcctList accounts;
  {
    MutexLock lock(accounts.mutex());
    (void)accounts.Add({.network = "Bench Net",
                        .serial = kSerial,
                        .server1 = server.host(),
                        .code = "01BN",
                        .contentpath = root + "content/"});
  }
  const int port = FreeLoopbackPort();
  WriteFile(root + "VELK.INI", "[velk]\nlog_path=" + root + "log.txt\nfinal_file_path=" + root +
                                   "DATA/\nbaseport=" + std::to_string(port) +
                                   "\nnulligate_encryption=true\nmin_free_mb=0\n");
  EnvChanges env = NoProxy();
  env.emplace_back("VELK_INI", root + "VELK.INI");
  std::string curl_list;
  for (int i = 0; i < count; ++i) {
    curl_list += "url = \"http://" + server.host() + "/pub/getfile.aspx?sn=" + kSerial +
                 "&file=" + names[i] + "\"\noutput = \"" + root + "curl/" + std::to_string(i) +
                 "\"\n";
  }
  WriteFile(root + "curl.cfg", curl_list);
  auto all_there = [&](const std::string& dir, bool by_index) {
    for (int i = 0; i < count; ++i) {
      const std::string name = by_index ? std::to_string(i) : names[i];
      if (static_cast<int64_t>(fs::file_size(dir + name, ec)) != size || ec) return false;
    }
    return true;
  };
  // Ours: seconds from the start of the process to the end of its pass, or
  // a negative value with `why` set.
  std::string why;
  double start_ms = 0;
  auto ours = [&]() -> double {
    fs::remove_all(root + "content", ec);
    fs::create_directories(root + "content");
    fs::remove(root + "WWW/listing.dat", ec);
    {
      MutexLock lock(accounts.mutex());
      WriteFile(root + "WWW/accounts.xml", AccountsDocument(accounts));
    }
    WriteFile(root + "log.txt", "");
    server.ClearLog();
    ::sync();
    Background client;
    const double t0 = NowSeconds();
    if (!client.Start({root + "BIN/dozurav", "-debug"}, env, root + "client.log")) {
      why = "the client did not start";
      return -1;
    }
    const double until = t0 + (cfg.smoke ? 120 : 600);
    double first_request = 0;
    bool done = false;
    while (NowSeconds() < until) {
      if (first_request == 0 && server.Count("/pub/inbox.aspx") > 0) first_request = NowSeconds();
      const std::string log = ReadFile(root + "log.txt");
      if (log.find("Inbox finished:") != std::string::npos ||
          log.find("No files downloaded.") != std::string::npos) {
        done = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = NowSeconds() - t0;
    client.Stop(SIGINT, 60);
    if (first_request > 0) start_ms = (first_request - t0) * 1e3;
    const int confirmed = server.Count("/pub/confirm.aspx");
    const int refused = server.Count("", true);
    if (!done || !all_there(root + "content/", false) || confirmed != count || refused != 0) {
      why = StrFormat("the pass did not end with every file and receipt (%d of %d receipts, %d "
                      "requests not answered 200%s)",
                      confirmed, count, refused,
                      refused ? (": " + server.FirstRefused()).c_str() : "");
      return -1;
    }
    return seconds;
  };
  auto reference = [&]() -> double {
    fs::remove_all(root + "curl", ec);
    fs::create_directories(root + "curl");
    ::sync();
    const double t0 = NowSeconds();
    ChildResult got = RunChild({cfg.curl, "-s", "--noproxy", "*", "-K", root + "curl.cfg"},
                               NoProxy(), 600);
    int synced = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::open((root + "curl/" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      synced += ::fsync(fd) == 0;
      ::close(fd);
    }
    const double seconds = NowSeconds() - t0;
    if (got.exit_code != 0 || synced != count || !all_there(root + "curl/", true)) {
      why = StrFormat("curl fetched and synced %d of %d files", synced, count);
      return -1;
    }
    return seconds;
  };
  std::vector<double> starts;
  const int runs = cfg.smoke ? 1 : cfg.runs;
  for (int run = 0; run < runs; ++run) {
    Progress(StrFormat("nginx %s: pair %d/%d", row.benchmark.c_str(), run + 1, runs));
    double a = 0, b = 0;
    if (run % 2 == 0) {
      a = ours();
      if (a >= 0) b = reference();
    } else {
      b = reference();
      if (b >= 0) a = ours();
    }
    if (a < 0 || b < 0) return Abandon(std::move(row), why);
    row.ours.push_back(a);
    row.ref.push_back(b);
    starts.push_back(start_ms);
  }
  server.Stop();
  row.note = StrFormat(
      "nginx %s serves the files (sendfile), the generated inbox and `return 200` receipts on "
      "loopback, in its own prefix. Ours: the whole client process from its start (%.0f ms to "
      "its inbox request, median), reading the inbox, downloading each file with its record "
      "and `fsync`s, and sending a receipt per file, until its log says the pass finished. The "
      "reference: one curl process over the same file URLs (`-K` list, one connection kept), "
      "then an `fsync` of each file; it reads no inbox and sends no receipt.",
      count == 1 ? "(1 file)" : StrFormat("(%d files)", count).c_str(), Median(starts));
  fs::remove_all(root, ec);
  g_rows.push_back(row);
}

void BenchNginx(const Config& cfg, const WorkDir& work) {
  std::string nginx = FindProgram("nginx");
  if (nginx.empty()) {
    Progress("nginx is not installed (Debian's nginx-light): the whole-client rows are skipped");
  }
  NginxRow(cfg, work, nginx, cfg.smoke ? 20 : 500, 100 * 1024);
  NginxRow(cfg, work, nginx, 1, cfg.smoke ? 8 * kMiB : 1024 * kMiB);
}

// ---- Content listing ------------------------------------------------------------------

void BenchListing(const Config& cfg, const WorkDir& work) {
  const int per_dir = cfg.smoke ? 50 : 5000;
  Row row;
  row.benchmark = StrFormat("Content listing (%d files, 2 directories)", 2 * per_dir);
  row.ours_label = "`xmlout`";
  row.ref_label = "both folders listed, a `stat` of each file, one read of each `.meta`";
  row.unit = "ms";
  row.kind = Row::Kind::kRatioAtMost;
  row.target = 1.5;
  row.target_text = "ratio <= 1.5";

  const std::string root = work / "listing/";
  ClientSetup setup(root);
  const std::string audio = sim::MakeSampleAudio(1).substr(0, 2048);
  std::vector<std::pair<std::string, std::string>> files;  // content, meta
  const int64_t now = CurrentTime();
  Progress(StrFormat("listing: writing %d files with metadata", 2 * per_dir));
  for (int d = 0; d < 2; ++d) {
    const std::string dir = root + StrFormat("content%d/", d);
    fs::create_directories(dir + "META");
    for (int i = 0; i < per_dir; ++i) {
      std::string name = StrFormat("spot_%d_%05d.mp3", d, i);
      WriteFile(dir + name, audio);
      MetaRecord meta;
      meta.filename = name;
      meta.isci = StrFormat("ISCI%05d", i);
      meta.duedate = std::to_string(now - i);
      meta.killdate = std::to_string(now + 86400 * 30);
      meta.revision = "1";
      meta.status = "1";
      meta.downloaded = std::to_string(now - 60);
      meta.network = "Bench Net";
      // As a download writes them now: the play length and the network's
      // title are in the record, so the listing reads no content file.
      meta.secs = "30";
      meta.title = StrFormat("Bench Spot %d %05d", d, i);
      if (!WriteMetaFile(dir + "META/" + name + ".meta", meta)) {
        return Abandon(std::move(row), "cannot write the metadata files");
      }
      files.emplace_back(dir + name, dir + "META/" + name + ".meta");
    }
    MutexLock lock(AccountList().mutex());
    (void)AccountList().Add({.network = "Bench Net",
                             .serial = std::to_string(7770000 + d),
                             .server1 = "127.0.0.1:1",
                             .code = "01BN",
                             .contentpath = dir});
  }
  const std::string query = "sort=title&order=up";
  // The system's part of a listing, done plainly: each folder listed, each
  // file's `stat` and each record's read relative to the open folder (as
  // ours does them).
  auto floor = [&] {
    char buf[4096];
    size_t total = 0, listed = 0;
    for (int d = 0; d < 2; ++d) {
      const std::string dir = root + StrFormat("content%d/", d);
      const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int meta_fd = openat(dir_fd, "META", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* list = dir_fd >= 0 ? fdopendir(dup(dir_fd)) : nullptr;
      if (list == nullptr || meta_fd < 0) return false;
      while (const dirent* e = readdir(list)) {
        struct stat st {};
        if (e->d_name[0] == '.' || fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
          continue;
        }
        const std::string meta = std::string(e->d_name) + ".meta";
        const int fd = openat(meta_fd, meta.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        total += static_cast<size_t>(std::max<ssize_t>(n, 0)) + static_cast<size_t>(st.st_size);
        ++listed;
      }
      closedir(list);
      close(meta_fd);
      close(dir_fd);
    }
    benchmark::DoNotOptimize(total);
    return listed == files.size();
  };
  // The row's earlier reference: the names given, a `stat` and an
  // `fopen`/`fread` of each by its whole path.
  auto named_floor = [&] {
    char buf[4096];
    size_t total = 0;
    for (const auto& [content, meta] : files) {
      struct stat st {};
      if (stat(content.c_str(), &st) != 0) return false;
      FILE* f = std::fopen(meta.c_str(), "rb");
      if (!f) return false;
      total += std::fread(buf, 1, sizeof buf, f) + static_cast<size_t>(st.st_size);
      std::fclose(f);
    }
    benchmark::DoNotOptimize(total);
    return total > 0;
  };
  size_t doc_bytes = 0;
  Progress("listing: timing");
  RunPair(
      cfg, &row,
      [&] {
        doc_bytes = xmlout(query).body.size();
        return doc_bytes > static_cast<size_t>(2 * per_dir) * 200;
      },
      floor);
  std::vector<double> named;
  for (int r = 0; r < (cfg.smoke ? 1 : cfg.runs); ++r) {
    const double t0 = NowSeconds();
    if (!named_floor()) return Abandon(std::move(row), "the named reference did not read every file");
    named.push_back((NowSeconds() - t0) * 1e3);
  }
  row.note = StrFormat(
      "Both do the system's part the same way: each folder listed, a `stat` of each file and "
      "one read of each record, relative to the open folder. Ours also reads each record's "
      "values, derives each title, sorts by title and writes the document (%.1f MB); the "
      "reference does nothing with what it reads. The row's earlier reference, the names "
      "given and each file's `stat` and record's `fopen`/`fread` by its whole path, took %.1f ms "
      "(median of %zu runs after these).",
      static_cast<double>(doc_bytes) / 1e6, Median(named), named.size());
  g_rows.push_back(row);
}

// ---- Content listing in pages ---------------------------------------------------------

// The total a paged listing answer gives; -1 when it has none.
long long TotalOf(const std::string& doc) {
  const size_t at = doc.find("<total>");
  return at == std::string::npos ? -1 : std::atoll(doc.c_str() + at + 7);
}

// The first page after a delivery: an account cycle against the simulator
// places one new file (its record written, the file renamed into place,
// both told to the content change feed), then the page is asked for, the
// cycle untimed. Against the first page after a file another program
// wrote, which the client learns only from the folder's time and checks
// file by file (what every change cost before the feed). Each run waits
// for the folder to settle first (a folder changed within a second is
// checked file by file, for a change in the same tick of its clock).
void BenchListingAfterDelivery(const Config& cfg, const std::string& dir, int files,
                               const std::string& first_page, const std::string& audio,
                               const std::function<void(size_t*)>& settle) {
  Row row;
  row.benchmark = StrFormat("Content listing, first page after a delivery (%d files)", files);
  row.ours_label = "`xmlout` after an account cycle placed a file";
  row.ref_label = "`xmlout` after another program wrote a file";
  row.unit = "ms";
  row.kind = Row::Kind::kAbsoluteAtMost;
  row.target = 50;
  row.target_text = "<= 50 ms";
  sim::Simulator sim;
  if (!sim.Start()) return Abandon(std::move(row), "the simulator did not start");
  const std::string serial = "7780000";
  sim.AddAccount(serial);
  AccountRecord account = MakeAccount(serial, sim.host(), dir);
  auto page = [&](double* ms) {
    const double t0 = NowSeconds();
    const std::string doc = xmlout(first_page).body;
    *ms = (NowSeconds() - t0) * 1e3;
    return TotalOf(doc);
  };
  size_t bytes = 0;
  double ms = 0;
  const int runs = cfg.smoke ? 1 : cfg.runs;
  double cycle_s = 0;
  for (int r = 0; r < runs; ++r) {
    Progress(StrFormat("listing-page: delivery %d/%d", r + 1, runs));
    settle(&bytes);
    const long long before = page(&ms);
    const std::string name = StrFormat("arrival_%03d.mp3", r);
    sim.AddDelivery(serial, sim::MakeDelivery(name, audio, CurrentTime()));
    const double c0 = NowSeconds();
    RunAccountCycle(account);
    cycle_s = NowSeconds() - c0;
    if (!fs::exists(dir + name)) return Abandon(std::move(row), "the cycle did not place the file");
    if (page(&ms) != before + 1) return Abandon(std::move(row), "the page did not count the new file");
    row.ours.push_back(ms);
    WriteFile(dir + StrFormat("by_hand_%03d.mp3", r), audio);
    if (page(&ms) != before + 2) return Abandon(std::move(row), "the page did not count the file by hand");
    row.ref.push_back(ms);
  }
  settle(&bytes);
  row.note = StrFormat(
      "In-process calls. The account cycle before each (untimed) took %.1f s. The reference is "
      "what every change cost before the client told its changes: the folder checked file by "
      "file.",
      cycle_s);
  g_rows.push_back(row);
}

// The first request after a start: the client process started on the
// folder with the listing it kept at its last stop (WWW/listing.dat), the
// first page asked for over HTTP as soon as the console answers. Against
// the same start without the kept listing (every record read). Pairs of
// starts, one of each; the account's server is one nobody listens on, so
// no pass changes the folder.
void BenchListingAfterStart(const Config& cfg, const WorkDir& work, const std::string& dir,
                            int files, const std::string& first_page) {
  Row row;
  row.benchmark = StrFormat("Content listing, first request after a start (%d files)", files);
  row.ours_label = "`dozurav -debug`, the first page over HTTP, listing kept at the stop";
  row.ref_label = "the same, nothing kept";
  row.unit = "ms";
  row.kind = Row::Kind::kAbsoluteAtMost;
  row.target = 50;
  row.target_text = "<= 50 ms";
  const std::string root = work / "listing-start/";
  fs::create_directories(root + "BIN");
  fs::create_directories(root + "WWW");
  std::error_code ec;
  fs::copy_file(cfg.dozurav, root + "BIN/dozurav", ec);
  if (ec) return Abandon(std::move(row), "cannot copy the client");
  const int port = FreeLoopbackPort();
  WriteFile(root + "VELK.INI", "[velk]\nlog_path=" + root + "log.txt\nfinal_file_path=" + root +
                                   "DATA/\nbaseport=" + std::to_string(port) +
                                   "\nnulligate_encryption=true\n");
  {
    CAcctList accounts;
    MutexLock lock(accounts.mutex());
    (void)accounts.Add({.network = "Bench Net",
                        .serial = "7780000",
                        .server1 = "127.0.0.1:1",
                        .code = "01BN",
                        .contentpath = dir});
    WriteFile(root + "WWW/accounts.xml", AccountsDocument(accounts));
  }
  EnvChanges env = NoProxy();
  env.emplace_back("VELK_INI", root + "VELK.INI");
  const std::string kept = root + "WWW/listing.dat";
  std::vector<double> up_ms;
  // One start; the first page's time, or a negative value when it failed.
  auto start = [&](bool keep) -> double {
    if (!keep) fs::remove(kept);
    Background client;
    const double t0 = NowSeconds();
    if (!client.Start({root + "BIN/dozurav", "-debug"}, env, root + "client.log")) return -1;
    if (!WaitFor(60, [&] { return FetchOnce(port, "/xconnection_svc") > 0; })) return -1;
    const double t1 = NowSeconds();
    const long long got = FetchOnce(port, "/xmlout_cgi?" + first_page);
    const double t2 = NowSeconds();
    up_ms.push_back((t1 - t0) * 1e3);
    if (!client.Stop(SIGINT, 60) || got < 100 * 200) return -1;
    return (t2 - t1) * 1e3;
  };
  Progress("listing-page: a first start, to keep the listing");
  if (start(false) < 0 || !fs::exists(kept)) {
    return Abandon(std::move(row), "the client did not answer, or kept no listing at its stop");
  }
  const int runs = cfg.smoke ? 1 : cfg.runs;
  for (int r = 0; r < runs; ++r) {
    Progress(StrFormat("listing-page: starts %d/%d", r + 1, runs));
    const double ours = start(true);
    const double ref = start(false);
    if (ours < 0 || ref < 0) return Abandon(std::move(row), "a start did not answer the page");
    row.ours.push_back(ours);
    row.ref.push_back(ref);
  }
  row.note = StrFormat(
      "From the console's first answer to the page's last byte. From the start of the process "
      "to the console's first answer: %.0f ms (median). The kept listing is %.1f MiB.",
      Median(up_ms), static_cast<double>(fs::file_size(kept, ec)) / (1 << 20));
  g_rows.push_back(row);
}

// The first page the console asks for (the audio files by title), from one
// folder of files with their records, against the whole document of the
// same query. The cache is warm: each folder was listed once before the
// timing; what the first request after a start and the first one after a
// new file cost is in the note.
void BenchListingPage(const Config& cfg, const WorkDir& work) {
  const int files = cfg.smoke ? 200 : 100000;
  Row page, search;
  page.benchmark = StrFormat("Content listing, first page (%d files)", files);
  search.benchmark = StrFormat("Content listing, first page with a search (%d files)", files);
  for (Row* r : {&page, &search}) {
    r->ours_label = "`xmlout`, 100 files a page";
    r->ref_label = "`xmlout`, the whole document";
    r->unit = "ms";
  }
  page.kind = Row::Kind::kAbsoluteAtMost;
  page.target = 50;
  page.target_text = "<= 50 ms";
  search.kind = Row::Kind::kReference;
  search.target_text = "— (for reference)";

  const std::string root = work / "listing-page/";
  ClientSetup setup(root);
  const std::string dir = root + "content/";
  const std::string audio = sim::MakeSampleAudio(1).substr(0, 2048);
  const int64_t now = CurrentTime();
  Progress(StrFormat("listing-page: writing %d files with their records", files));
  fs::create_directories(dir + "META");
  for (int i = 0; i < files; ++i) {
    // As a download writes them: the play length and the network's title
    // are in the record.
    const std::string name = StrFormat("spot_%06d_(BN%06d).mp3", i, i);
    WriteFile(dir + name, audio);
    WriteFile(dir + "META/" + name + ".meta",
              StrFormat("filename=%s\r\nisci=BN%06d\r\nduedate=%lld\r\nkilldate=%lld\r\n"
                        "revision=1\r\nstatus=1\r\ndownloaded=%lld\r\nnetwork=Bench Net\r\n"
                        "secs=30\r\ntitle=Bench Spot %06d\r\n",
                        name.c_str(), i, static_cast<long long>(now - i),
                        static_cast<long long>(now + 86400 * 30), static_cast<long long>(now - 60),
                        (i * 7919) % files));
  }
  {
    MutexLock lock(AccountList().mutex());
    (void)AccountList().Add({.network = "Bench Net",
                             .serial = "7780000",
                             .server1 = "127.0.0.1:1",
                             .code = "01BN",
                             .contentpath = dir});
  }
  // The query the console page sends first (the audio files by title).
  std::string query = "filterIndex=0";
  for (const char* p : {"*.mp2", "*.mp3", "*.wav", "*.wma", "*.aiff", "*.m4a", "*.mp4", "*.m4p",
                        "*.aac", "*.mid"}) {
    query += std::string("&filter=") + p;
  }
  query += "&sort=title&order=up";
  const std::string first_page = query + "&count=100&offset=0";
  const std::string searched = query + "&contains=0042&count=100&offset=0";
  const std::string search_whole = query + "&contains=0042";
  auto timed = [](const std::string& q, size_t* bytes) {
    const double t0 = NowSeconds();
    *bytes = xmlout(q).body.size();
    return (NowSeconds() - t0) * 1e3;
  };
  // A folder changed within the last one to two seconds (the service's
  // clock counts whole seconds) is checked file by file at every request: a
  // change in the same clock tick would not show in its time.
  // The timed runs measure the folder settled, as it is between deliveries.
  auto settle = [&](size_t* bytes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    timed(first_page, bytes);
  };
  size_t bytes = 0;
  const double cold = timed(first_page, &bytes);
  const bool filled = bytes > 100 * 200;
  settle(&bytes);
  // A file another program writes: the folder is checked file by file.
  WriteFile(dir + "spot_new.mp3", audio);
  const double after_new = timed(first_page, &bytes);
  const double again = timed(first_page, &bytes);
  fs::remove(dir + "spot_new.mp3");
  settle(&bytes);
  if (!filled) return Abandon(std::move(page), "the first page did not list 100 files");

  Progress("listing-page: timing");
  RunPair(
      cfg, &page, [&] { return xmlout(first_page).body.size() > 100 * 200; },
      [&] { return xmlout(query).body.size() > static_cast<size_t>(files) * 200; });
  page.note = StrFormat(
      "In-process calls, the folder settled and its records kept (the steady state between "
      "deliveries). The first request without a kept listing read every record: %.0f ms. After "
      "a file written by another program (not told by the client) the folder is checked file "
      "by file: %.0f ms, and so is it at each request for the next one to two seconds (%.0f ms); "
      "and once every 10 minutes at this size.",
      cold, after_new, again);
  g_rows.push_back(page);
  RunPair(
      cfg, &search, [&] { return xmlout(searched).body.find("<total>") != std::string::npos; },
      [&] { return xmlout(search_whole).body.find("<file ") != std::string::npos; });
  const std::string found = xmlout(searched).body;
  const size_t at = found.find("<total>");
  search.note = StrFormat("\"0042\" in the titles and ISCI codes: %lld files match.",
                          at == std::string::npos ? -1LL : std::atoll(found.c_str() + at + 7));
  g_rows.push_back(search);
  BenchListingAfterDelivery(cfg, dir, files, first_page, audio, settle);
  ClientSetup::ClearAccounts();
  BenchListingAfterStart(cfg, work, dir, files, first_page);
}

// ---- Console requests and idle footprint ----------------------------------------------

// Requests per second against one URL: wrk with 15 connections when it is
// installed, else (smoke runs on machines without it) one sequential client.
// wrk's figure for a latency line ("99%    1.23ms") in milliseconds.
std::optional<double> WrkMillis(const std::string& output, const std::string& label) {
  auto at = output.find(label);
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const char* text = output.c_str() + at + label.size();
  double v = std::strtod(text, &end);
  if (end == text) return std::nullopt;
  if (std::strncmp(end, "us", 2) == 0) return v / 1000;
  if (std::strncmp(end, "ms", 2) == 0) return v;
  if (std::strncmp(end, "s", 1) == 0) return v * 1000;
  return std::nullopt;
}

// Requests per second; `p99_ms`, when wrk measured it, the 99th percentile
// of the latency.
std::optional<double> RequestsPerSecond(const Config& cfg, int port, const std::string& target,
                                        double seconds, std::string* error,
                                        std::optional<double>* p99_ms = nullptr) {
  if (cfg.wrk.empty()) {
    int done = 0;
    double until = NowSeconds() + seconds, start = NowSeconds();
    while (NowSeconds() < until) {
      if (FetchOnce(port, target) <= 0) {
        *error = "a request failed";
        return std::nullopt;
      }
      ++done;
    }
    return done / (NowSeconds() - start);
  }
  ChildResult r = RunChild({cfg.wrk, "-t1", "-c15", "--latency",
                            StrFormat("-d%ds", static_cast<int>(seconds)),
                            "-H", "Connection: close",
                            StrFormat("http://127.0.0.1:%d%s", port, target.c_str())},
                           NoProxy(), seconds + 30, true);
  auto at = r.output.find("Requests/sec:");
  if (r.exit_code != 0 || at == std::string::npos) {
    *error = "wrk failed: " + r.output;
    return std::nullopt;
  }
  if (r.output.find("Non-2xx") != std::string::npos) {
    *error = "wrk saw error answers: " + r.output;
    return std::nullopt;
  }
  if (p99_ms) *p99_ms = WrkMillis(r.output, "99%");
  return std::strtod(r.output.c_str() + at + 13, nullptr);
}

void BenchConsole(const Config& cfg, const WorkDir& work) {
  Row idle;
  idle.benchmark = "Idle footprint (10 accounts)";
  idle.ours_label = "RSS of `dozurav -debug` after its first pass";
  idle.unit = "MiB";
  idle.kind = Row::Kind::kAbsoluteBelow;
  idle.target = 16;
  idle.target_text = "< 16 MiB";
  Row svc, file, svc_p99, file_p99;
  svc.benchmark = "Console requests: `/xconnection_svc`";
  file.benchmark = "Console requests: 4 KiB static file";
  svc_p99.benchmark = "Console latency, 99th percentile: `/xconnection_svc`";
  file_p99.benchmark = "Console latency, 99th percentile: 4 KiB static file";
  for (Row* r : {&svc, &file}) {
    r->ours_label = "`dozurav -debug` console";
    r->ref_label = "lighttpd, the same 4 KiB file";
    r->unit = "req/s";
    r->kind = Row::Kind::kRatioAtLeast;
    r->target = 0.8;
    r->target_text = "ratio >= 0.8";
  }
  for (Row* r : {&svc_p99, &file_p99}) {
    r->ours_label = "`dozurav -debug` console";
    r->ref_label = "lighttpd, the same 4 KiB file";
    r->unit = "ms";
    r->kind = Row::Kind::kRatioAtMost;
    r->target = 2;
    r->target_text = "ratio <= 2";
  }
  svc.note = "Ours answers the dynamic status request; lighttpd serves the 4 KiB file (the same "
             "reference as the next row). ";
  file.note = "Both serve the same 4 KiB file from disk. ";
  const std::string how = cfg.wrk.empty() ? "one sequential client (wrk not installed)"
                                          : "wrk -t1 -c15, `Connection: close`";
  svc.note += "Load: " + how + ", each pair ours then lighttpd.";
  file.note += "Load: " + how + ", each pair ours then lighttpd.";
  svc_p99.note = file_p99.note = "The same runs as the requests/s rows (wrk --latency).";

  const std::string root = work / "console/";
  fs::create_directories(root + "BIN");
  fs::create_directories(root + "WWW");
  fs::create_directories(root + "content");
  std::error_code ec;
  fs::copy_file(cfg.dozurav, root + "BIN/dozurav", ec);
  std::string page(4096, ' ');
  const std::string body = "<html><body>console bench page</body></html>\n";
  page.replace(page.size() - body.size(), body.size(), body);
  WriteFile(root + "WWW/bench4k.html", page);

  sim::Simulator sim;
  if (ec || !sim.Start()) {
    Fail(&idle, "cannot set up the client's directories or the simulator");
    g_rows.push_back(idle);
    return;
  }
  CAcctList accounts;
  for (int i = 0; i < 10; ++i) {
    std::string serial = std::to_string(8880000 + i);
    sim.AddAccount(serial);
    (void)accounts.Add({.network = "Bench Net",
                        .serial = serial,
                        .server1 = sim.host(),
                        .code = "01BN",
                        .contentpath = root + "content/" + serial + "/"});
  }
  const int port = FreeLoopbackPort();
  WriteFile(root + "VELK.INI", "[velk]\nlog_path=" + root + "log.txt\nfinal_file_path=" + root +
                                   "DATA/\nbaseport=" + std::to_string(port) +
                                   "\nnulligate_encryption=true\n");
  EnvChanges env = NoProxy();
  env.emplace_back("VELK_INI", root + "VELK.INI");

  const int starts = cfg.smoke ? 1 : 3;
  Background client;
  for (int s = 0; s < starts; ++s) {
    Progress(StrFormat("console: start %d/%d of the client with 10 accounts", s + 1, starts));
    WriteFile(root + "WWW/accounts.xml", AccountsDocument(accounts));
    sim.ClearRequests();
    if (!client.Start({root + "BIN/dozurav", "-debug"}, env)) {
      Fail(&idle, "the client did not start");
      break;
    }
    bool passed = sim.WaitForRequests(sim::Endpoint::kInbox, 10, 60'000) &&
                  WaitFor(30, [&] { return FetchOnce(port, "/bench4k.html") > 4096; });
    // Let the pass finish writing its store files.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!passed) {
      Fail(&idle, "the client's first pass or console did not come up");
      break;
    }
    idle.ours.push_back(ProcessRssKb(client.pid()) / 1024.0);
    if (s + 1 < starts) client.Stop(SIGINT, 30);
  }

  // lighttpd on the same directory.
  Background lighttpd;
  int lport = 0;
  if (!cfg.lighttpd.empty()) {
    lport = FreeLoopbackPort();
    WriteFile(root + "lighttpd.conf",
              "server.document-root = \"" + root + "WWW\"\nserver.bind = \"127.0.0.1\"\n" +
                  "server.port = " + std::to_string(lport) + "\nserver.errorlog = \"" + root +
                  "lighttpd.log\"\nmimetype.assign = (\".html\" => \"text/html\")\n");
    if (!lighttpd.Start({cfg.lighttpd, "-D", "-f", root + "lighttpd.conf"}, NoProxy()) ||
        !WaitFor(10, [&] { return FetchOnce(lport, "/bench4k.html") > 4096; })) {
      Fail(&file, "lighttpd did not start: " + ReadFile(root + "lighttpd.log"));
      lport = 0;
    }
  }
  if (client.running() && !idle.failed) {
    const double seconds = cfg.smoke ? 1 : 3;
    const int runs = cfg.smoke ? 1 : cfg.runs;
    for (int run = 0; run < runs; ++run) {
      Progress(StrFormat("console requests run %d/%d", run + 1, runs));
      std::string error;
      std::optional<double> p99;
      if (auto v = RequestsPerSecond(cfg, port, "/xconnection_svc", seconds, &error, &p99)) {
        svc.ours.push_back(*v);
        if (p99) svc_p99.ours.push_back(*p99);
      } else {
        Fail(&svc, error);
        break;
      }
      if (auto v = RequestsPerSecond(cfg, port, "/bench4k.html", seconds, &error, &p99)) {
        file.ours.push_back(*v);
        if (p99) file_p99.ours.push_back(*p99);
      } else {
        Fail(&file, error);
        break;
      }
      if (lport == 0) continue;
      if (auto v = RequestsPerSecond(cfg, lport, "/bench4k.html", seconds, &error, &p99)) {
        svc.ref.push_back(*v);
        file.ref.push_back(*v);
        if (p99) {
          svc_p99.ref.push_back(*p99);
          file_p99.ref.push_back(*p99);
        }
      } else {
        Fail(&file, error);
        break;
      }
    }
    idle.note = StrFormat("RSS after the load: %.1f MiB.", ProcessRssKb(client.pid()) / 1024.0);
  }
  lighttpd.Stop(SIGTERM, 10);
  if (client.running() && !client.Stop(SIGINT, 30)) Fail(&idle, "the client did not stop on SIGINT");
  g_rows.push_back(idle);
  g_rows.push_back(svc);
  g_rows.push_back(file);
  if (!cfg.wrk.empty()) {
    g_rows.push_back(svc_p99);
    g_rows.push_back(file_p99);
  }
}

// ---- Concurrent transfers ---------------------------------------------------------------

// One pass over 200 small new files from a server that takes 50 ms per
// request: parallel_downloads 4 against 1, side by side.
void BenchParallel(const Config& cfg, const WorkDir& work) {
  const int count = cfg.smoke ? 20 : 200;
  const int delay_ms = cfg.smoke ? 5 : 50;
  Row row;
  row.benchmark = StrFormat("Concurrent transfers: %d files of 1 KiB, %d ms per request", count,
                            delay_ms);
  row.ours_label = "`parallel_downloads=4`";
  row.ref_label = "`parallel_downloads=1`";
  row.unit = "s";
  row.kind = Row::Kind::kRatioAtMost;
  row.target = 1.0 / 3;
  row.target_text = "ratio <= 0.33";
  const std::string root = work / "parallel/";
  fs::create_directories(root);
  ClientSetup setup(root);
  sim::Simulator sim;
  if (!sim.Start()) {
    return Abandon(std::move(row), "the simulator did not start");
  }
  sim.AddAccount(kSerial);
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(sim.AddDelivery(
        kSerial, sim::MakeDelivery(StrFormat("p_%04d.mp3", i), std::string(1024, 'p'),
                                   CurrentTime())));
  }
  sim.SetRequestDelayMs(delay_ms);
  const int runs = cfg.smoke ? 1 : cfg.runs;
  std::error_code ec;
  for (int run = 0; run < runs && !row.failed; ++run) {
    for (int parallel : {4, 1}) {
      Progress(StrFormat("parallel run %d/%d, %d at once", run + 1, runs, parallel));
      const std::string dir = root + StrFormat("content-%d/", parallel);
      fs::remove_all(dir, ec);
      fs::create_directories(dir);
      (void)Settings().WriteText("parallel_downloads", std::to_string(parallel));
      for (int id : ids) sim.SetDeliveryStatus(kSerial, id, 0);
      AccountRecord account = MakeAccount(kSerial, sim.host(), dir);
      const double start = NowSeconds();
      RunAccountCycle(account);
      const double seconds = NowSeconds() - start;
      int held = 0;
      for (int i = 0; i < count; ++i) {
        held += fs::file_size(dir + StrFormat("p_%04d.mp3", i), ec) == 1024u;
      }
      if (held != count) {
        Fail(&row, StrFormat("%d at once: the pass holds %d of %d files", parallel, held, count));
        break;
      }
      (parallel == 4 ? row.ours : row.ref).push_back(seconds);
    }
  }
  row.note = "Each pass also sends one receipt per file (with 4, side by side too). The delay is the "
             "simulator's, per request; 1 at a time is today's order.";
  fs::remove_all(root, ec);
  g_rows.push_back(row);
}

// ---- Report ---------------------------------------------------------------------------

std::string Value(double v, const std::string& unit) {
  const bool fine = unit == "MiB" || unit == "ms" || unit == "us";
  int digits = unit == "s" ? 3 : fine ? (v < 10 ? 2 : 1) : 0;
  return Fixed(v, digits) + " " + unit;
}

std::string Runs(const std::vector<double>& values, const std::string& unit) {
  std::string out;
  for (double v : values) {
    if (!out.empty()) out += ", ";
    const bool fine = (unit == "ms" || unit == "us") && v < 10;
    out += Fixed(v, unit == "s" ? 3 : unit == "req/s" ? 0 : fine ? 2 : 1);
  }
  return out.empty() ? "—" : out;
}

// The load averages (1, 5 and 15 minutes), as /proc/loadavg gives them.
std::string LoadAverages() {
  std::string text = ReadFile("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? std::string("unknown") : one + ", " + five + ", " + fifteen;
}

std::string g_load_at_start;

std::string Report(const Config& cfg, double wall_seconds) {
  Machine m = DescribeMachine();
  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::string out = "# Benchmark results\n\n";
  out += "Produced by `" + (cfg.command.empty() ? std::string("dozbench") : cfg.command) + "` on " +
         date + StrFormat(" (%.0f s wall time).\n\n", wall_seconds);
  out += StrFormat("Machine: %d CPUs (`nproc`), %s, %s, %s RAM.\n\n", m.cpus, m.cpu_model.c_str(),
                   m.kernel.c_str(), m.memory.c_str());
  out += "Load average (1, 5, 15 min; other work shares this machine): " + g_load_at_start +
         " at the start, " + LoadAverages() + " at the end.\n\n";
  out += "Every figure below was measured in this run, on loopback (127.0.0.1). Ours and its "
         "reference ran interleaved, one of each in every pair (the *Runs* table lists the pairs "
         "in order); a row with a reference is judged on the median of the per-pair ratios "
         "(ours / reference; for requests/s, higher is better), shown with the smallest and the "
         "largest pair ratio. Rows without a reference are judged on the median of their runs. "
         "The values under *Ours* and *Reference* are the medians of each side.\n\n";
  if (cfg.smoke) out += "**Smoke run: tiny sizes; the targets do not apply.**\n\n";
  out += "| Benchmark | Ours | Reference | Ratio (median of pairs; min–max) | Target | Met |\n"
         "|---|---|---|---|---|---|\n";
  for (const Row& r : g_rows) {
    std::string ratio = "—";
    if (auto p = r.pairs(); p && r.has_ref()) {
      ratio = Fixed(p->median, 2) + " (" + Fixed(p->min, 2) + "–" + Fixed(p->max, 2) +
              StrFormat("; %d pairs)", p->pairs);
    } else if (r.has_ref() && !r.ours.empty()) {
      ratio = "not paired";
    }
    std::string met = "—";
    if (r.failed) {
      met = "failed";
    } else if (auto ok = r.met(); ok && !cfg.smoke) {
      met = *ok ? "yes" : "**no**";
    }
    out += "| " + r.benchmark + " | " + r.ours_label + ": " +
           (r.ours.empty() ? "—" : Value(r.ours_median(), r.unit)) + " | " +
           (r.ref_label.empty() ? "—"
                                : r.ref_label + ": " +
                                      (r.ref.empty() ? "—" : Value(r.ref_median(), r.unit))) +
           " | " + ratio + " | " + r.target_text + " | " + met + " |\n";
  }
  out += "\n## Runs\n\n| Benchmark | Ours, each run | Reference, each run | Load before → after "
         "| What each side includes; notes |\n|---|---|---|---|---|\n";
  for (const Row& r : g_rows) {
    out += "| " + r.benchmark + " | " + Runs(r.ours, r.unit) + " | " + Runs(r.ref, r.unit) +
           " | " + r.load_before + " → " + r.load_after + " | " + r.note + " |\n";
  }
  if (!cfg.notes.empty()) {
    std::string notes = ReadFile(cfg.notes);
    if (!notes.empty()) out += "\n" + notes;
  }
  return out;
}

// The run's summary: per row, the figure it is judged on and the outcome.
std::string Summary(const Config& cfg) {
  std::vector<SummaryLine> lines;
  for (const Row& r : g_rows) {
    SummaryLine l;
    l.benchmark = r.benchmark;
    l.target = r.target_text;
    if (r.failed) {
      l.figure = "failed";
      l.outcome = Outcome::kFailed;
    } else {
      const bool absolute =
          r.kind == Row::Kind::kAbsoluteAtMost || r.kind == Row::Kind::kAbsoluteBelow;
      if (auto p = r.pairs(); p && r.has_ref() && !absolute) {
        l.figure = Fixed(p->median, 2) + "x (" + Fixed(p->min, 2) + "–" + Fixed(p->max, 2) + ")";
      } else if (!r.ours.empty()) {
        l.figure = Value(r.ours_median(), r.unit);
      } else {
        l.figure = "—";
      }
      if (auto ok = r.met(); ok && !cfg.smoke) l.outcome = *ok ? Outcome::kMet : Outcome::kMissed;
    }
    l.figure += " [load " + r.load_before.substr(0, r.load_before.find(',')) + "]";
    lines.push_back(l);
  }
  return FormatSummary(lines);
}

// The report of several consecutive full runs: the verdict table, then
// each run's own report, then the notes.
int Combine(const std::string& out_path, const std::string& command, const std::string& notes_path,
            const std::vector<std::string>& runs) {
  std::vector<std::vector<SummaryLine>> summaries;
  std::string reports;
  for (size_t i = 0; i < runs.size(); ++i) {
    summaries.push_back(ParseSummary(ReadFile(runs[i] + ".tsv")));
    std::string report = ReadFile(runs[i] + ".md");
    if (summaries.back().empty() || report.empty()) {
      Progress("no summary or report in " + runs[i]);
      return 1;
    }
    // The run's own headings, one level down.
    std::string shifted;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# ", 0) == 0) {
        line = StrFormat("## Run %zu of %zu: ", i + 1, runs.size()) + line.substr(2);
      } else if (line.rfind("#", 0) == 0) {
        line = "#" + line;
      }
      shifted += line + "\n";
    }
    reports += "\n" + shifted;
  }
  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::string out = "# Benchmark results\n\n";
  out += StrFormat("Produced by `%s` on %s: %zu consecutive full runs, each written below in "
                   "full. A row is met only when it was met in each of the %d runs; each run "
                   "judges a row with a reference on the median of its per-pair ratios (min–max "
                   "in brackets) and a row without one on the median of its runs. [load] is the "
                   "1-minute load average when the row began.\n\n",
                   command.c_str(), date, runs.size(), 3);
  out += CombinedTable(summaries, 3);
  out += reports;
  if (!notes_path.empty()) {
    std::string notes = ReadFile(notes_path);
    if (!notes.empty()) out += "\n" + notes;
  }
  WriteFile(out_path, out);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: dozbench [--smoke] [--runs N] [--out FILE] [--command TEXT] [--notes FILE]\n"
               "                [--only download,resume,inbox-held,inbox-new,nginx,inbox-reply,\n"
               "                        inbox-mem,inbox-process,inbox-scale,inbox-held-many,\n"
               "                        listing,listing-page,console,parallel]\n"
               "                [--workdir DIR] [--summary FILE]\n"
               "       dozbench --combine --out FILE [--command TEXT] [--notes FILE] RUN...\n"
               "                (RUN.md and RUN.tsv: a run's report and --summary)\n");
  return 2;
}

int Main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--download-child") == 0) return DownloadChild(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--inbox-reply-child") == 0) {
    return InboxReplyChild(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--profile-held") == 0) return ProfileHeld(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--inbox-cycle-child") == 0) {
    return InboxCycleChild(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--combine") == 0) {
    std::string out, command = "dozbench --combine", notes;
    std::vector<std::string> runs;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if ((arg == "--out" || arg == "--command" || arg == "--notes") && i + 1 < argc) {
        (arg == "--out" ? out : arg == "--command" ? command : notes) = argv[++i];
      } else if (arg.rfind("--", 0) == 0) {
        return Usage();
      } else {
        runs.push_back(arg);
      }
    }
    if (out.empty() || runs.empty()) return Usage();
    return Combine(out, command, notes, runs);
  }
  Config cfg;
  cfg.self = fs::canonical("/proc/self/exe").string();
  cfg.dozurav = DOZ_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--smoke") {
      cfg.smoke = true;
    } else if (arg == "--runs" && (v = value())) {
      cfg.runs = std::max(1, std::atoi(v->c_str()));
    } else if (arg == "--out" && (v = value())) {
      cfg.out = *v;
    } else if (arg == "--command" && (v = value())) {
      cfg.command = *v;
    } else if (arg == "--notes" && (v = value())) {
      cfg.notes = *v;
    } else if (arg == "--summary" && (v = value())) {
      cfg.summary = *v;
    } else if (arg == "--workdir" && (v = value())) {
      cfg.workdir = *v;
    } else if (arg == "--only" && (v = value())) {
      std::string list = *v;
      for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) cfg.only.insert(list.substr(start, end - start));
        start = end + 1;
      }
    } else {
      return Usage();
    }
  }
  if (cfg.smoke) cfg.runs = 1;
  cfg.curl = FindProgram("curl");
  cfg.wrk = FindProgram("wrk");
  cfg.lighttpd = FindProgram("lighttpd");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  setenv("no_proxy", "*", 1);
  signal(SIGPIPE, SIG_IGN);
  char arg0[] = "dozbench";
  char* gb_argv[] = {arg0, nullptr};
  int gb_argc = 1;
  benchmark::Initialize(&gb_argc, gb_argv);

  WorkDir work(cfg.workdir);
  if (!work.ok()) {
    Progress("cannot make a work directory");
    return 1;
  }
  for (const auto& [tool, path] : {std::pair<const char*, const std::string&>{"curl", cfg.curl},
                                   {"wrk", cfg.wrk},
                                   {"lighttpd", cfg.lighttpd}}) {
    if (path.empty()) Progress(std::string(tool) + " is not installed: its reference is skipped");
  }
  const double start = NowSeconds();
  g_load_at_start = LoadAverages();
  const std::pair<const char*, void (*)(const Config&, const WorkDir&)> benches[] = {
      {"download", BenchDownload},
      {"resume", BenchResume},
      {"inbox-held", BenchInboxHeld},
      {"inbox-new", BenchInboxNew},
      {"nginx", BenchNginx},
      {"inbox-reply", BenchInboxReply},
      {"inbox-mem", BenchInboxMemory},
      {"inbox-process", BenchInboxProcessMemory},
      {"inbox-scale", BenchInboxScale},
      {"inbox-held-many", BenchInboxHeldMany},
      {"listing", BenchListing},
      {"listing-page", BenchListingPage},
      {"console", BenchConsole},
      {"parallel", BenchParallel},
  };
  for (const auto& [name, bench] : benches) {
    if (!cfg.Wants(name)) continue;
    const size_t first = g_rows.size();
    const std::string before = LoadAverages();
    bench(cfg, work);
    const std::string after = LoadAverages();
    for (size_t i = first; i < g_rows.size(); ++i) {
      g_rows[i].load_before = before;
      g_rows[i].load_after = after;
    }
  }
  std::string report = Report(cfg, NowSeconds() - start);
  std::fputs(report.c_str(), stdout);
  if (!cfg.out.empty()) WriteFile(cfg.out, report);
  if (!cfg.summary.empty()) WriteFile(cfg.summary, Summary(cfg));
  if (g_failures > 0) {
    Progress(StrFormat("%d benchmark run(s) failed", g_failures));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace doz::bench

int main(int argc, char** argv) { return doz::bench::Main(argc, argv); }
