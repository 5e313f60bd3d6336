// The file fetch: places each delivery of an account inbox, downloads what
// is missing, confirms receipts, and prepares a newer upgrade's installer.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "inbox/partial_download.h"
#include "metadata/audio_length.h"
#include "metadata/removal_history.h"
#include "platform/env.h"
#include "platform/http_transport.h"
#include "platform/std_streams.h"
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

// Receipts wait until the records of their files are durable; this many
// whole files share one commit of their records.
constexpr size_t kReceiptBatch = 32;
// A whole file waits for its group's sync only while that is short: the
// group is placed before a download larger than this (or of unknown size)
// starts, and before any download once its first file has waited this long.
constexpr int64_t kGroupFileBytes = 8 * kMiB;
constexpr int64_t kGroupWaitSeconds = 5;

// A whole file whose receipt waits for its record to be committed.
struct PendingReceipt {
  DeliveryRecord* delivery;
  std::string meta;  // its record
  bool from_first;
  bool subdir;
  bool replacing;
  std::string found_network;
};

// A whole download waiting in TEMP/ for its group's sync before it takes
// its name (one sync of the file system for many files instead of one per
// file).
struct PendingFile {
  PendingReceipt receipt;  // what it becomes once in place
  std::string partial;     // where it is: <target>TEMP/<name>
  std::string target;      // the folder it goes to
  bool recorded;           // its record's new text waits beside it for the same sync
  int64_t arrived;         // when it was whole (seconds)
};

struct FetchContext {
  std::string serial;
  std::string server1;
  std::string server2;
  std::string dir;  // content directory
  bool move_mode = false;
  int64_t min_free_bytes = 0;
  MetaCache* cache = nullptr;  // never null while fetching
  int new_files = 0;
  int held_files = 0;
  std::vector<PendingReceipt> receipts;
  // Whole downloads whose data the group's sync makes durable; used when
  // files arrive one at a time in place (not with parallel_downloads or
  // the move mode, which keep one sync per file).
  bool group_data = false;
  std::vector<PendingFile> files;
  // The request for this delivery from the first server, started ahead
  // (parallel_downloads); null when none was.
  HTTPRequest* started = nullptr;
  size_t parallel = 1;  // parallel_downloads
};

// The record of a whole file, whose bytes are at `file`: the revision it
// is and the time it arrived, in one (deferred) write.
bool WriteArrivalRecord(FetchContext& c, const DeliveryRecord& d, const std::string& file,
                        const std::string& meta) {
  MetaRecord stamp;
  stamp.downloaded = std::to_string(CurrentTime());
  stamp.revision = std::to_string(d.revision);
  // What the network says of this revision; the play length, when it gave
  // none, from the audio header, read once now rather than by every listing.
  if (!d.title.empty()) stamp.title = d.title;
  if (!d.isci.empty()) stamp.isci = d.isci;
  stamp.secs = d.secs > 0 ? MetaSecondsText(d.secs) : std::to_string(EstimateAudioSeconds(file));
  return WriteMetaFile(meta, stamp, c.cache);
}

// A file in place whose record was written: its receipt waits for the
// record's commit. A record that could not be written leaves the receipt
// unsent, so the next cycle sets things right.
void QueueReceipt(FetchContext& c, PendingReceipt receipt, const std::string& target) {
  if (receipt.replacing) {
    const DeliveryRecord& d = *receipt.delivery;
    AppendToLogFormatted(kLogTrace, "Replaced file '%s%s' with revision %d.", target.c_str(),
                         d.fname.c_str(), d.revision);
  }
  c.receipts.push_back(std::move(receipt));
}

// A whole file took its name in `target`; the revision it replaced, if
// any, has left the air.
void Placed(FetchContext& c, const PendingReceipt& receipt, const std::string& target) {
  ++c.new_files;
  if (!receipt.replacing) return;
  const DeliveryRecord& d = *receipt.delivery;
  Removals().Record(RemovedFile{CurrentTime(), c.serial, d.network,
                                target.substr(c.dir.size()) + d.fname, RemovalReason::kReplaced});
}

// The group's whole downloads take their names once their data and their
// records' new texts are durable (one sync of each file system they are
// on). A file whose data could not be made durable is not kept, nor its
// new record: the next cycle fetches it again. True when the sync also
// made every record written so far durable (the content folder's file
// system synced without error), so committing them needs no sync of its
// own.
bool PlacePendingFiles(FetchContext& c) {
  if (c.files.empty()) return false;
  std::vector<PendingFile> files;
  files.swap(c.files);
  std::map<std::string, int> synced;  // by target folder
  for (const PendingFile& f : files) {
    if (!synced.count(f.target)) {
      synced[f.target] = env().SyncFileSystem(ContentFolder(f.target).PartialDir());
    }
  }
  const bool records_synced =
      synced.count(c.dir) > 0 &&
      std::all_of(synced.begin(), synced.end(), [](const auto& s) { return s.second == 0; });
  for (PendingFile& f : files) {
    DeliveryRecord& d = *f.receipt.delivery;
    const std::string final_path = f.target + d.fname;
    c.cache->Forget(final_path);
    if (const int rc = synced[f.target]; rc != 0) {
      env().Unlink(f.partial);
      if (f.recorded) c.cache->DropWrite(f.receipt.meta);
      AppendToLogFormatted(kLogError, "%sDownload of %s failed writing '%s' (%d). Nothing kept.",
                           DiskFullPrefix(rc), d.fname.c_str(), f.partial.c_str(), rc);
      HttpResult failed;
      failed.disk_error = rc;
      Activity().Problem(c.serial, d.fname, d.fname + ": " + FailureInWords("", failed));
      continue;
    }
    if (const int rc = env().Rename(f.partial, final_path); rc != 0) {
      env().Unlink(f.partial);
      if (f.recorded) c.cache->DropWrite(f.receipt.meta);
      LogNotRenamed(d.fname, rc);
      continue;
    }
    Placed(c, f.receipt, f.target);
    if (f.recorded) QueueReceipt(c, std::move(f.receipt), f.target);
  }
  return records_synced;
}

// Commits the records written since the last commit (one sync, then the
// renames, then one sync for the renames), and only then sends the
// receipts of their files. A record that could not be committed keeps its
// file's receipt back, so the next cycle sets things right.
void SendPendingReceipts(FetchContext& c) {
  const bool records_synced = PlacePendingFiles(c);
  if (c.receipts.empty() && !c.cache->HasDeferredWrites()) return;
  const std::vector<std::string> failed = c.cache->CommitWrites(c.dir, records_synced);
  if (!c.receipts.empty() && env().SyncFileSystem(c.dir) != 0) {
    c.receipts.clear();  // not durable: no receipt; the next cycle confirms the held files
    return;
  }
  std::vector<PendingReceipt> receipts;
  receipts.swap(c.receipts);
  std::erase_if(receipts, [&failed](const PendingReceipt& r) {
    return std::find(failed.begin(), failed.end(), r.meta) != failed.end();
  });
  // With parallel_downloads, the next receipts' requests are started while
  // one is answered; the receipts still complete in order.
  std::vector<std::string> paths;
  for (const PendingReceipt& r : receipts) {
    paths.push_back(ConfirmationPath(c.serial, r.delivery->id));
  }
  std::vector<std::unique_ptr<HTTPRequest>> started(receipts.size());
  size_t next = 0;
  for (size_t i = 0; i < receipts.size(); ++i) {
    PendingReceipt& r = receipts[i];
    for (next = std::max(next, i + 1); c.parallel > 1 && next < receipts.size() && next < i + c.parallel;
         ++next) {
      if (paths[next].empty()) continue;
      started[next] = std::make_unique<HTTPRequest>();
      started[next]->Prestart(receipts[next].from_first ? c.server1 : c.server2, paths[next]);
    }
    DeliveryRecord& d = *r.delivery;
    const bool confirmed =
        r.from_first ? SendConfirmationAt(c.server1, c.server2, paths[i], started[i].get())
                     : SendConfirmationAt(c.server2, c.server1, paths[i], started[i].get());
    started[i].reset();
    if (confirmed) d.status = 1;
    if (d.status == 1 && r.subdir && !r.replacing) {
      AppendToLogFormatted(kLogWarning,
                           "File '%s' already downloaded from network '%s'. Saving file in "
                           "sub-directory '%s'.",
                           d.fname.c_str(), r.found_network.c_str(), d.network.c_str());
    }
  }
}

std::string DownloadPath(const FetchContext& c, const std::string& fname, bool escape) {
  std::string token = RequestToken();
  std::string name = escape ? EscapeAmpForUrl(fname, kEscapedValueBuffer) : fname;
  if (escape) token = EscapeAmpForUrl(token, kEscapedValueBuffer);
  return StrFormat("/pub/getfile.aspx?sn=%s&file=%s&id=%s&token=%s", c.serial.c_str(),
                   name.c_str(), MachineId().c_str(), token.c_str());
}

bool IsDirectory(const std::string& path) {
  FileInfo info;
  return env().Stat(path, &info) == 0 && info.is_dir;
}

void FetchContent(FetchContext& c, DeliveryRecord& d) {
  // A file of the same name still waiting for its group takes its place
  // first: this delivery then finds it held, as one at a time would.
  if (std::any_of(c.files.begin(), c.files.end(),
                  [&d](const PendingFile& f) { return f.receipt.delivery->fname == d.fname; })) {
    SendPendingReceipts(c);
  }
  const bool unconfirmed = d.status != 1 && d.status != 3;
  std::string target = c.dir;
  bool subdir = false;
  bool reconfirmed = false;
  bool replacing = false;
  std::string found_network;

  // A held file is the current one unless the inbox has a newer revision:
  // that one is fetched and takes the held file's place once it is whole.
  // `record`: the held file's record, as the cycle knows it.
  auto hold = [&](const MetaCache::Record& record) {
    const int64_t stored = record.revision();
    if (stored < d.revision) {
      replacing = true;
      d.status = 3;
      return;
    }
    if (unconfirmed) {
      // A record that never got its file's arrival (the process ended
      // between the file's rename and its record's) gets it now.
      if (stored == d.revision && record.Text(RecordKey::downloaded).empty()) {
        WriteArrivalRecord(c, d, target + d.fname, MetaFilePath(target, d.fname));
      }
      // A record written in this pass is committed before any receipt.
      if (c.cache->HasDeferredWrites()) SendPendingReceipts(c);
      SendConfirmation(c.server1, c.server2, c.serial, d.id);
      reconfirmed = true;
    }
    d.status = 1;
  };

  if (c.cache->Holds(c.dir, d.fname)) {
    const MetaCache::Record& top = c.cache->RecordOf(c.dir, d.fname);
    found_network = top.network();
    if (found_network.empty()) {
      AppendToLogFormatted(kLogWarning,
                           "A file didn't have a properly created metafile by the time it reached "
                           "Fetch...");
    }
    if (found_network == d.network) {
      hold(top);
    } else {
      if (!IsPlainName(d.network)) {
        AppendToLogFormatted(kLogWarning,
                             "Network name '%s' cannot be used as a sub-directory. File '%s' "
                             "not fetched.",
                             PrintableName(d.network).c_str(), d.fname.c_str());
        return;
      }
      target = c.dir + d.network + "/";
      subdir = true;
      if (c.cache->Holds(target, d.fname)) {
        hold(c.cache->RecordOf(target, d.fname));
      } else {
        d.status = 3;
      }
    }
  } else {
    d.status = 3;
  }

  if (d.status == 1) {
    if (reconfirmed) {
      AppendToLogFormatted(kLogTrace,
                           "Already have file %s, but inbox says receipt is unconfirmed. "
                           "Re-sending file confirmation.",
                           d.fname.c_str());
    }
    ++c.held_files;
    return;
  }
  // A directory never counts as a held file, and no file can take its place.
  if (IsDirectory(target + d.fname)) {
    AppendToLogFormatted(kLogWarning,
                         "'%s%s' is a directory: the delivery of that name is not fetched.",
                         target.c_str(), d.fname.c_str());
    return;
  }

  // The files waiting for their group go on air before a long download.
  if (!c.files.empty() &&
      (d.size <= 0 || d.size > kGroupFileBytes ||
       CurrentTime() - c.files.front().arrived >= kGroupWaitSeconds)) {
    SendPendingReceipts(c);
  }
  const std::string path = DownloadPath(c, d.fname, true);
  const std::string meta = MetaFilePath(target, d.fname);
  const std::string partial = ContentFolder(target).PartialFile(d.fname);
  DownloadLimits limits;
  limits.expected_size = d.size;
  limits.min_free_bytes = c.min_free_bytes;
  limits.caller_syncs = c.group_data;
  TransferWatch watch(Activity(), c.serial, d.fname);
  limits.observer = &watch;
  bool disk_failed = false;
  HTTPRequest first_request;
  HTTPRequest& started = c.started != nullptr ? *c.started : first_request;
  auto download = [&](const std::string& server) {
    HTTPRequest second_request;
    HTTPRequest& request = server == c.server1 ? started : second_request;
    const bool ok =
        c.group_data ? DownloadToPartial(request, server, path, target, d.fname, limits)
        : c.move_mode ? DownloadContent(request, server, path, target, d.fname, limits)
                      : DownloadInPlace(request, server, path, target, d.fname, limits);
    disk_failed = request.LastDiskError() != 0;
    return ok;
  };
  bool from_first = download(c.server1);
  // A download that failed on this disk fails from every server.
  bool from_second = !from_first && !disk_failed &&
                     c.server2.size() >= kMinBackupServerChars && download(c.server2);
  c.cache->Forget(target + d.fname);  // the download may have put it there
  if (!from_first && !from_second) return;  // stays 3; the next cycle tries again
  PendingReceipt receipt{&d, meta, from_first, subdir, replacing, found_network};
  if (c.group_data) {
    // Its record is written now, while the file waits, so that the group's
    // one sync makes both durable.
    const bool recorded = WriteArrivalRecord(c, d, partial, meta);
    c.files.push_back({std::move(receipt), partial, target, recorded, CurrentTime()});
    if (c.files.size() >= kReceiptBatch) SendPendingReceipts(c);
    return;
  }
  Placed(c, receipt, target);
  if (WriteArrivalRecord(c, d, target + d.fname, meta)) QueueReceipt(c, std::move(receipt), target);
  if (c.receipts.size() >= kReceiptBatch) SendPendingReceipts(c);
}

void FetchUpgrade(FetchContext& c, DeliveryRecord& d, std::string* upgrade_command) {
  // The name becomes part of the installer's command line: nothing but the
  // prefix, the hex version and the extension may stand in it.
  if (!IsUpgradeFileName(d.fname)) {
    AppendToLogFormatted(kLogWarning, "Refused upgrade file name '%s' from the inbox of QRVP-%s.",
                         PrintableName(d.fname).c_str(), c.serial.c_str());
    return;
  }
  const size_t cut = d.fname.size() - 4;
  const std::string digits = d.fname.substr(sizeof(kUpgradePrefix) - 1, cut - (sizeof(kUpgradePrefix) - 1));
  uint64_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version, 16);
  (void)end;
  if (ec == std::errc::result_out_of_range) version = UINT64_MAX;
  if (version <= kVersionHex) return;

  const std::string& bin = BinaryDir();
  upgrade_command->clear();
  const std::string path = DownloadPath(c, d.fname, false);
  bool downloaded = false;
  const std::string* source = nullptr;  // the server that served the file
  HTTPRequest request;
  if (DownloadInPlace(request, c.server1, path, bin, d.fname)) {
    source = &c.server1;
    downloaded = SendConfirmation(c.server1, c.server2, c.serial, d.id);
  } else if (!c.server2.empty() && DownloadInPlace(request, c.server2, path, bin, d.fname)) {
    source = &c.server2;
    downloaded = SendConfirmation(c.server2, c.server1, c.serial, d.id);
  }
  if (!downloaded) {
    AppendToLogFormatted(kLogWarning, "And upgrade is available but the download request failed.");
    return;
  }
  d.status = 1;
  AppendToLogFormatted(kLogTrace, "A Vedad eza Zazizud upgrade has been downloaded.");
  // Its signature comes from the server that served it, asked the same way;
  // the file is checked where it lies, just before the command names it.
  if (!UpgradeIsSigned(*source, DownloadPath(c, d.fname + ".sig", false), bin, d.fname)) return;
  *upgrade_command = CutTo(StrFormat("msiexec /qn /i \"%s%s\" /l* \"%supgrade_log_file.txt\"",
                                     bin.c_str(), d.fname.c_str(), bin.c_str()),
                           kUpgradeCommandChars);
}

}  // namespace

std::vector<std::string> FetchDeliveries(const AccountRecord& account, CFileList* deliveries,
                                         std::string* upgrade_command, MetaCache* cache) {
  MetaCache local;
  FetchContext c;
  c.cache = cache != nullptr ? cache : &local;
  c.server1 = account.server1.str();
  if (c.server1.empty()) return {};
  c.server2 = account.server2.str();
  c.serial = account.serial.str();
  c.dir = ContentDir(account);
  c.move_mode = Settings().ReadText("move_content_mode", kMaxPathKey) == "true";
  c.min_free_bytes = std::max<int64_t>(Settings().ReadInt("min_free_mb"), 0) * kMiB;
  if (c.dir.empty()) {
    AppendToLogFormatted(kLogWarning, "Account QRVP-%s has no content directory.", c.serial.c_str());
    Activity().Problem(c.serial, "", "the account has no content folder");
  }

  // The queue the console shows: the deliveries not held in this revision
  // (at the top of the folder or in the network's sub-directory).
  auto held_in = [&](std::string_view at, const DeliveryRecord& d) {
    return c.cache->Holds(at, d.fname) &&
           c.cache->RecordOf(at, d.fname).revision() >= d.revision;
  };
  auto held = [&](const DeliveryRecord& d) {
    return held_in(c.dir, d) || (IsPlainName(d.network) && held_in(c.dir + d.network + "/", d));
  };
  std::vector<QueuedFile> queue;
  for (const DeliveryRecord& d : *deliveries) {
    if (!c.dir.empty() && IsPlainName(d.fname) && !IsUpgradeName(d.fname) && !held(d)) {
      queue.push_back({"", d.fname, d.size});
    }
  }
  Activity().Queue(c.serial, std::move(queue));
  bool whole_list = true;
  c.cache->DeferWrites(true);
  // parallel_downloads: the requests of the next new files are started
  // while one is read, on the thread's one libcurl multi handle; each file
  // is still read, renamed, recorded and confirmed in the inbox's order.
  const size_t parallel = static_cast<size_t>(
      std::clamp<int64_t>(Settings().ReadInt("parallel_downloads"), 1, kMaxParallelDownloads));
  c.parallel = parallel;
  c.group_data = parallel == 1 && !c.move_mode;
  std::unordered_map<std::string, std::unique_ptr<HTTPRequest>> ahead;  // by file name
  size_t next_ahead = 0;  // deliveries before it were looked at
  size_t index = 0;
  size_t looked = 0;  // deliveries taken up
  for (DeliveryRecord& d : *deliveries) {
    ++index;  // the deliveries after this one start at `index`
    if (parallel > 1 && !c.dir.empty()) {
      next_ahead = std::max(next_ahead, index);
      while (ahead.size() + 1 < parallel && next_ahead < deliveries->size()) {
        const DeliveryRecord& n = (*deliveries)[next_ahead++];
        // Only a file that is not there at all is sure to be fetched.
        if (!IsPlainName(n.fname) || IsUpgradeName(n.fname) || ahead.count(n.fname) > 0 ||
            c.cache->Holds(c.dir, n.fname)) {
          continue;
        }
        auto request = std::make_unique<HTTPRequest>();
        request->Prestart(c.server1, DownloadPath(c, n.fname, true),
                          PartialDownload::ResumeHeadersFor(ContentFolder(c.dir), n.fname));
        ahead.emplace(n.fname, std::move(request));
      }
    }
    std::unique_ptr<HTTPRequest> mine;
    if (auto it = ahead.find(d.fname); it != ahead.end()) {
      mine = std::move(it->second);
      ahead.erase(it);
    }
    c.started = mine.get();
    if (StopRequested()) {
      whole_list = false;
      break;  // the rest waits for the next start
    }
    if (IsPlainName(d.fname)) {  // other names were refused when the inbox arrived
      if (IsUpgradeName(d.fname)) {
        FetchUpgrade(c, d, upgrade_command);
      } else if (!c.dir.empty()) {
        FetchContent(c, d);
      }
    }
    Activity().Settled(c.serial, d.fname);
    ++looked;
    c.started = nullptr;
    // Time budget: after one polling interval, the rest waits for a later
    // cycle (undelivered files stay in the inbox until confirmed).
    if (CurrentTime() - Schedule().cycle_start_time > Schedule().polling_interval_ms / 1000) {
      whole_list = false;
      break;
    }
  }
  SendPendingReceipts(c);
  c.cache->DeferWrites(false);
  if (whole_list && !c.dir.empty()) DropUnwantedPartials(c.dir, *deliveries, *c.cache);

  if (c.new_files > 0) {
    AppendToLogFormatted(kLogInfo, "Inbox finished: %d new file%s downloaded. Already had %d file%s.",
                         c.new_files, c.new_files == 1 ? "" : "s", c.held_files,
                         c.held_files == 1 ? "" : "s");
  } else {
    AppendToLogFormatted(kLogInfo, "Inbox from %s %s: No files downloaded.",
                         account.network.str().c_str(),
                         deliveries->empty() ? "is empty" : "has no new content");
  }
  // What was taken up and is not held now: the account is tried again soon.
  std::vector<std::string> failed;
  for (size_t i = 0; i < looked && !c.dir.empty(); ++i) {
    const DeliveryRecord& d = (*deliveries)[i];
    if (IsPlainName(d.fname) && !IsUpgradeName(d.fname) && d.status != 1 && !held(d)) {
      failed.push_back(d.fname);
    }
  }
  return failed;
}

}  // namespace doz
