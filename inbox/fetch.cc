// The file fetch: carries out each delivery's plan (inbox/fetch_plan.h),
// downloads what is missing from the account's servers, hands whole files
// to the placement (inbox/placement.h), and prepares a newer upgrade's
// installer.
//
// A delivery's status is set in three places, each by name: the plan's
// outcome here (kDeliveryHeld for a held file, kDeliveryMissing for one to
// download), the placement once its receipt is answered (kDeliveryHeld),
// and the upgrade once it is downloaded and confirmed (kDeliveryHeld).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/download.h"
#include "inbox/fetch_plan.h"
#include "inbox/inbox.h"
#include "inbox/partial_download.h"
#include "inbox/placement.h"
#include "inbox/upgrade_manifest.h"
#include "platform/env.h"
#include "platform/http_transport.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "xml/xml.h"

namespace doz {
namespace {

constexpr size_t kEscapedValueBuffer = 775;  // escaped values of at most 774 characters
constexpr size_t kMinBackupServerChars = 7;
constexpr size_t kUpgradeCommandChars = 259;

constexpr int64_t kMiB = 1'048'576;
constexpr int64_t kMaxParallelDownloads = 16;

// One fetch of one account's deliveries.
struct Fetch {
  Fetch(const AccountRecord& account, RecordWriter& writer)
      : serial(account.serial.str()),
        network(account.network.str()),
        server1(account.server1.str()),
        server2(account.server2.str()),
        dir(ContentDir(account)),
        move_mode(Settings().ReadText("move_content_mode", kMaxPathKey) == "true"),
        min_free_bytes(std::max<int64_t>(Settings().ReadInt("min_free_mb"), 0) * kMiB),
        // parallel_downloads: the requests of the next new files are started
        // while one is read, on the thread's one libcurl multi handle; each
        // file is still read, renamed, recorded and confirmed in the
        // inbox's order.
        parallel(static_cast<size_t>(std::clamp<int64_t>(Settings().ReadInt("parallel_downloads"),
                                                         1, kMaxParallelDownloads))),
        // Whole files wait for their group's sync when they arrive one at a
        // time in place; with parallel_downloads or the move mode each is
        // synced and renamed as it arrives.
        group_data(parallel == 1 && !move_mode),
        records(&writer),
        cache(&writer.cache()),
        // The requests of the fetch are bounded as those of the thread
        // that runs it (the inbox thread's stop request and heartbeat).
        requests(RequestScope::Current()),
        placement(
            {serial, server1, server2, dir, records, group_data, parallel, network, requests}) {}

  const std::string serial;
  const std::string network;  // of every delivery fetched
  const std::string server1;
  const std::string server2;
  const std::string dir;  // content directory
  const bool move_mode;
  const int64_t min_free_bytes;
  const size_t parallel;
  const bool group_data;
  RecordWriter* const records;
  MetaCache* const cache;
  RequestContext* const requests;
  Placement placement;
  int held_files = 0;
  int held_back = 0;  // downloads left waiting so that min_free_mb stays free
  int cut_by_stop = 0;  // downloads a stop ended
  // The request for this delivery from the first server, started ahead
  // (parallel_downloads); null when none was.
  HTTPRequest* started = nullptr;
};

std::string DownloadPath(const Fetch& f, const std::string& fname, bool escape) {
  std::string token = RequestToken();
  std::string name = escape ? EscapeAmpForUrl(fname, kEscapedValueBuffer) : fname;
  if (escape) token = EscapeAmpForUrl(token, kEscapedValueBuffer);
  // fixed text: the server's interface
  return StrFormat("/pub/getfile.aspx?sn=%s&file=%s&id=%s&token=%s", f.serial.c_str(),
                   name.c_str(), MachineId().c_str(), token.c_str());
}

// The board's watch of a download, noting whether a transfer was left
// waiting for the free-space floor (min_free_mb) or ended by a stop, for
// the pass's closing line.
class OutcomeWatch : public TransferObserver {
 public:
  explicit OutcomeWatch(TransferObserver& inner) : inner_(inner) {}
  void Begin(const std::string& server, int64_t expected) override { inner_.Begin(server, expected); }
  void Bytes(int64_t received, int64_t total) override { inner_.Bytes(received, total); }
  void End(const DownloadResult& result) override {
    held_back_ = held_back_ || result.kept_free;
    stopped_ = stopped_ || result.error == kHttpErrCancelled;
    inner_.End(result);
  }
  bool held_back() const { return held_back_; }
  bool stopped() const { return stopped_; }

 private:
  TransferObserver& inner_;
  bool held_back_ = false;
  bool stopped_ = false;
};

bool IsDirectory(const std::string& path) {
  FileInfo info;
  return env().Stat(path, &info) == 0 && info.is_dir;
}

// A held file (FetchStep::kHold): its receipt again when the server has
// none, after its arrival when its record lacks it.
void Hold(Fetch& f, DeliveryRecord& d, const DeliveryPlan& plan) {
  if (plan.reconfirm) {
    // A record that cannot take its arrival gets it at the next cycle.
    if (plan.stamp_arrival) (void)f.placement.StampArrival(d, plan.target);
    // A receipt that does not arrive is sent again at the next cycle, whose
    // inbox still asks for it.
    (void)f.placement.SendReceiptNow(d, plan.target);
    AppendToLogFormatted(kLogTrace,
                         "Already have file %s, but inbox says receipt is unconfirmed. "
                         "Re-sending file confirmation.",
                         d.fname.c_str());
  }
  ++f.held_files;
}

// Downloads `d` into plan.target from the first server, else the second:
// whether the first served it; none when neither did. *audio_seconds is
// the play length estimated as the bytes arrived, -1 when it was not.
std::optional<bool> FetchFile(Fetch& f, const DeliveryRecord& d, const DeliveryPlan& plan,
                              int64_t* audio_seconds) {
  const std::string path = DownloadPath(f, d.fname, true);
  DownloadOptions options = f.move_mode ? DownloadOptions::MoveMode() : DownloadOptions{};
  options.expected_size = d.size;
  options.min_free_bytes = f.min_free_bytes;
  options.leave_in_temp = f.group_data;
  options.estimate_audio = f.group_data && d.secs <= 0;
  *audio_seconds = -1;
  TransferWatch board_watch(Activity(), f.serial, d.fname);
  OutcomeWatch watch(board_watch);
  options.observer = &watch;
  bool disk_failed = false;
  HTTPRequest first_request(f.requests);
  HTTPRequest& started = f.started != nullptr ? *f.started : first_request;
  auto download = [&](const std::string& server) {
    HTTPRequest second_request(f.requests);
    HTTPRequest& request = server == f.server1 ? started : second_request;
    const bool ok = Download(request, server, path, plan.target, d.fname, options, audio_seconds);
    disk_failed = request.LastDiskError() != 0;
    return ok;
  };
  const bool from_first = download(f.server1);
  // A download that failed on this disk fails from every server.
  const bool from_second = !from_first && !disk_failed &&
                           f.server2.size() >= kMinBackupServerChars && download(f.server2);
  f.cache->Forget(plan.target + d.fname);  // the download may have put it there
  if (!from_first && !from_second) {
    if (watch.held_back()) {
      ++f.held_back;
    } else if (watch.stopped()) {
      ++f.cut_by_stop;
    }
    return std::nullopt;
  }
  return from_first;
}

// One ordinary delivery: its plan, carried out.
void FetchContent(Fetch& f, DeliveryRecord& d) {
  f.placement.FlushIfDue(Placement::Moment::kDeliveryStarts, d);
  const int32_t inbox_status = d.status;
  const DeliveryPlan plan = PlanDelivery(d, f.network, f.dir, *f.cache);
  if (plan.unrecorded_top) {
    // fixed text
    AppendToLogFormatted(kLogWarning,
                         "A file didn't have a properly created metafile by the time it reached "
                         "Fetch...");
  }
  if (plan.step == FetchStep::kRefuse) {
    AppendToLogFormatted(kLogWarning,
                         "Network name '%s' cannot be used as a sub-directory. File '%s' "
                         "not fetched.",
                         PrintableName(f.network).c_str(), d.fname.c_str());
    return;
  }
  if (plan.step == FetchStep::kHold) {
    Hold(f, d, plan);
    d.status = kDeliveryHeld;
    return;
  }
  d.status = kDeliveryMissing;  // until its receipt is answered
  // A directory never counts as a held file, and no file can take its place.
  if (IsDirectory(plan.target + d.fname)) {
    AppendToLogFormatted(kLogWarning,
                         "'%s%s' is a directory: the delivery of that name is not fetched.",
                         plan.target.c_str(), d.fname.c_str());
    return;
  }
  f.placement.FlushIfDue(Placement::Moment::kDownloadStarts, d);
  int64_t audio_seconds = -1;
  const std::optional<bool> from_first = FetchFile(f, d, plan, &audio_seconds);
  if (!from_first) return;  // stays missing; the next cycle tries again
  f.placement.Add({&d, plan.target, *from_first, plan.in_subfolder,
                   plan.step == FetchStep::kReplace, plan.found_network, audio_seconds,
                   inbox_status});
}

void FetchUpgrade(Fetch& f, DeliveryRecord& d, std::string* upgrade_command) {
  // The name becomes part of the installer's command line: nothing but the
  // prefix, the hex version and the extension may stand in it.
  const std::optional<uint32_t> version = UpgradeVersionOfName(d.fname);
  if (!version) {
    AppendToLogFormatted(kLogWarning, "Refused upgrade file name '%s' from the inbox of QRVP-%s.",
                         PrintableName(d.fname).c_str(), f.serial.c_str());
    return;
  }
  if (*version <= kVersionHex) return;
  if (UpgradeRanBefore(d.fname)) {
    // Offered again after it ran (its receipt lost, or its installer
    // failed): neither fetched nor run again; the receipt goes again, so
    // the server stops offering it.
    AppendToLogFormatted(kLogTrace, "Upgrade %s ran here before: it is not fetched again.",
                         d.fname.c_str());
    if (SendConfirmation(f.server1, f.server2, f.serial, d.id)) d.status = kDeliveryHeld;
    return;
  }

  const std::string& bin = BinaryDir();
  // A file refused below leaves the command of one accepted earlier in
  // this pass as it was: that upgrade has been confirmed to the server and
  // would not be offered again.
  const std::string path = DownloadPath(f, d.fname, false);
  bool downloaded = false;
  const std::string* source = nullptr;  // the server that served the file
  HTTPRequest request(f.requests);
  if (Download(request, f.server1, path, bin, d.fname)) {
    source = &f.server1;
    downloaded = SendConfirmation(f.server1, f.server2, f.serial, d.id, f.requests);
  } else if (!f.server2.empty() && Download(request, f.server2, path, bin, d.fname)) {
    source = &f.server2;
    downloaded = SendConfirmation(f.server2, f.server1, f.serial, d.id, f.requests);
  }
  if (!downloaded) {
    // fixed text
    AppendToLogFormatted(kLogWarning, "And upgrade is available but the download request failed.");
    return;
  }
  d.status = kDeliveryHeld;
  // fixed text
  AppendToLogFormatted(kLogTrace, "A Vedad eza Zazizud upgrade has been downloaded.");
  // Its manifest comes from the server that served it, asked the same way;
  // the file is checked where it lies, just before the command names it.
  const UpgradeRequestPath path_of = [&f](const std::string& name) {
    return DownloadPath(f, name, false);
  };
  if (!UpgradeIsSigned(*source, path_of, bin, d.fname)) return;
  // fixed text: the command upgrades are prepared for
  *upgrade_command = CutTo(StrFormat("msiexec /qn /i \"%s%s\" /l* \"%supgrade_log_file.txt\"",
                                     bin.c_str(), d.fname.c_str(), bin.c_str()),
                           kUpgradeCommandChars);
}

// The requests of the next new files, started while one is read
// (parallel_downloads): at most parallel - 1 ahead of the one being read,
// each for a file that is not there at all (only that one is sure to be
// fetched).
class RequestsAhead {
 public:
  RequestsAhead(Fetch& f, const CFileList& deliveries) : f_(f), deliveries_(deliveries) {}

  // The request started ahead for the delivery at `index` (null when none
  // was), after starting those of the deliveries that follow it.
  std::unique_ptr<HTTPRequest> Take(size_t index) {
    if (f_.parallel > 1 && !f_.dir.empty()) {
      next_ = std::max(next_, index + 1);
      while (ahead_.size() + 1 < f_.parallel && next_ < deliveries_.size()) {
        const DeliveryRecord& n = deliveries_[next_++];
        if (!IsPlainName(n.fname) || IsUpgradeName(n.fname) || ahead_.count(n.fname) > 0 ||
            f_.cache->Holds(f_.dir, n.fname)) {
          continue;
        }
        auto request = std::make_unique<HTTPRequest>(f_.requests);
        request->Prestart(f_.server1, DownloadPath(f_, n.fname, true),
                          PartialDownload::ResumeHeadersFor(ContentFolder(f_.dir), n.fname));
        ahead_.emplace(n.fname, std::move(request));
      }
    }
    std::unique_ptr<HTTPRequest> mine;
    if (auto it = ahead_.find(deliveries_[index].fname); it != ahead_.end()) {
      mine = std::move(it->second);
      ahead_.erase(it);
    }
    return mine;
  }

 private:
  Fetch& f_;
  const CFileList& deliveries_;
  std::unordered_map<std::string, std::unique_ptr<HTTPRequest>> ahead_;  // by file name
  size_t next_ = 0;  // deliveries before it were looked at
};

// Takes up the deliveries in order until a stop or the deadline: how many
// it took up, and whether that was all of them.
std::pair<size_t, bool> TakeUp(Fetch& f, CFileList& deliveries, std::string* upgrade_command,
                               const FetchBounds& bounds) {
  RequestsAhead ahead(f, deliveries);
  size_t looked = 0;
  for (size_t index = 0; index < deliveries.size(); ++index) {
    DeliveryRecord& d = deliveries[index];
    const std::unique_ptr<HTTPRequest> mine = ahead.Take(index);
    // Stopped: the rest waits for the next start.
    if (bounds.stop != nullptr && bounds.stop->load()) return {looked, false};
    f.started = mine.get();
    if (IsPlainName(d.fname)) {  // other names were refused when the inbox arrived
      if (IsUpgradeName(d.fname)) {
        FetchUpgrade(f, d, upgrade_command);
      } else if (!f.dir.empty()) {
        FetchContent(f, d);
      }
    }
    Activity().Settled(f.serial, d.fname);
    ++looked;
    f.started = nullptr;
    // Past the deadline, the rest waits for a later cycle (undelivered files
    // stay in the inbox until confirmed).
    if (CurrentTime() > bounds.deadline) return {looked, false};
  }
  return {looked, true};
}

const char* Plural(int n) { return n == 1 ? "" : "s"; }

// The pass's closing line: what the account's fetch came to. The usual
// summary when every delivery taken up is held; otherwise what was not
// fetched, and why, so a pass whose downloads failed, were held back by
// the free-space floor or were stopped never reads as one with nothing new.
void LogFetchSummary(const Fetch& f, const CFileList& deliveries, int failed, int not_begun,
                     bool stopped) {
  const int new_files = f.placement.new_files();
  const char* network = f.network.c_str();
  std::vector<std::string> missed;
  if (f.dir.empty() && !deliveries.empty()) missed.push_back("the account has no content directory");
  // Downloads a stop ended were not fetched because of the stop, not failed.
  not_begun += f.cut_by_stop;
  failed -= f.held_back + f.cut_by_stop;
  if (failed > 0) missed.push_back(StrFormat("%d download%s failed", failed, Plural(failed)));
  if (f.held_back > 0) {
    missed.push_back(StrFormat("%d file%s held back: downloading would leave less free space "
                               "than min_free_mb keeps",
                               f.held_back, Plural(f.held_back)));
  }
  if (not_begun > 0) {
    missed.push_back(StrFormat(stopped ? "%d file%s not fetched: the service is stopping"
                                       : "%d file%s not begun: the cycle ran out of time (one "
                                         "polling interval); a later cycle fetches them",
                               not_begun, Plural(not_begun)));
  }
  // fixed text: the usual summary
  if (new_files > 0) {
    AppendToLogFormatted(kLogInfo, "Inbox finished: %d new file%s downloaded. Already had %d file%s.",
                         new_files, Plural(new_files), f.held_files, Plural(f.held_files));
  } else if (missed.empty()) {
    AppendToLogFormatted(kLogInfo, "Inbox from %s %s: No files downloaded.", network,
                         deliveries.empty() ? "is empty" : "has no new content");
  }
  if (missed.empty()) return;
  std::string why;
  for (const std::string& m : missed) why += (why.empty() ? "" : "; ") + m;
  AppendToLogFormatted(kLogWarning, "Inbox from %s not complete: %s%s.", network,
                       new_files > 0 ? "" : "No files downloaded; ", why.c_str());
}

}  // namespace

std::vector<std::string> FetchDeliveries(const AccountRecord& account, CFileList* deliveries,
                                         std::string* upgrade_command, RecordWriter* records,
                                         const FetchBounds& bounds) {
  upgrade_command->clear();  // a pass's own upgrade, or none
  MetaCache local_cache;
  RecordWriter local(local_cache);
  if (account.server1.view().empty()) {
    // Nothing is fetched: the records the inbox step left to the downloads
    // are written now, as the inbox gave them.
    const std::string dir = ContentDir(account);
    if (records != nullptr && !dir.empty()) {
      for (const DeliveryRecord& d : *deliveries) {
        if (IsPlainName(d.fname) && !IsUpgradeName(d.fname)) {
          RecordDelivery(d, dir, account.network.str(), *records);
        }
      }
      (void)records->CommitAll(dir);  // said when failed
    }
    return {};
  }
  Fetch f(account, records != nullptr ? *records : local);
  if (f.dir.empty()) {
    AppendToLogFormatted(kLogWarning, "Account QRVP-%s has no content directory.",
                         f.serial.c_str());
    Activity().Problem(f.serial, "", "the account has no content folder");
  }
  // The queue the console shows: the deliveries not held in this revision.
  std::vector<QueuedFile> queue;
  for (const DeliveryRecord& d : *deliveries) {
    if (!f.dir.empty() && IsPlainName(d.fname) && !IsUpgradeName(d.fname) &&
        !HeldInRevision(d, f.network, f.dir, *f.cache)) {
      queue.push_back({"", d.fname, d.size});
    }
  }
  Activity().Queue(f.serial, std::move(queue));
  // Each delivery's receipt state as the inbox gave it (the fetch changes
  // it): what a record written at the end keeps.
  std::vector<int32_t> inbox_status;
  inbox_status.reserve(deliveries->size());
  for (const DeliveryRecord& d : *deliveries) inbox_status.push_back(d.status);
  f.records->Defer(true);
  const auto [looked, whole_list] = TakeUp(f, *deliveries, upgrade_command, bounds);
  f.placement.Flush();
  // The records the inbox step left to the arrivals, of the deliveries not
  // placed (a failed download or placement, one not taken up), as the inbox
  // gave them; committed after the last receipt, which none of them is for.
  for (size_t i = 0; i < deliveries->size() && !f.dir.empty(); ++i) {
    DeliveryRecord& d = (*deliveries)[i];
    const bool taken_up = i < looked;
    if ((taken_up && d.status == kDeliveryHeld) || !IsPlainName(d.fname) ||
        IsUpgradeName(d.fname)) {
      continue;
    }
    const int32_t status = d.status;
    d.status = inbox_status[i];
    RecordDelivery(d, f.dir, f.network, *f.records);
    d.status = status;
  }
  (void)f.records->CommitAll(f.dir);  // a record not written is logged and written next cycle
  f.records->Defer(false);
  if (whole_list && !f.dir.empty()) DropUnwantedPartials(f.dir, *deliveries, *f.cache);

  // What was taken up and is not held now: the account is tried again soon.
  std::vector<std::string> failed;
  for (size_t i = 0; i < looked && !f.dir.empty(); ++i) {
    const DeliveryRecord& d = (*deliveries)[i];
    if (IsPlainName(d.fname) && !IsUpgradeName(d.fname) && d.status != kDeliveryHeld &&
        !HeldInRevision(d, f.network, f.dir, *f.cache)) {
      failed.push_back(d.fname);
    }
  }
  // What was not taken up at all (a stop, the cycle's time limit).
  int not_begun = 0;
  for (size_t i = looked; i < deliveries->size() && !f.dir.empty(); ++i) {
    const DeliveryRecord& d = (*deliveries)[i];
    if (IsPlainName(d.fname) && !IsUpgradeName(d.fname) &&
        !HeldInRevision(d, f.network, f.dir, *f.cache)) {
      ++not_begun;
    }
  }
  const bool stopped = bounds.stop != nullptr && bounds.stop->load();
  LogFetchSummary(f, *deliveries, static_cast<int>(failed.size()), not_begun, stopped);
  return failed;
}

}  // namespace doz
