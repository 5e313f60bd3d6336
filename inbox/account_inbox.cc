// The account inbox: the request, the reply's deliveries and revocations,
// and the account's inbox bookkeeping.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "serverclient/content_server.h"
#include "serverclient/request_token.h"
#include "xml/xml.h"

namespace doz {
namespace {

constexpr int64_t kDefaultKillSeconds = 2'592'000;       // 30 days
constexpr int64_t kDefaultRevocationSeconds = 172'800;   // 2 days
constexpr size_t kMaxFileNameChars = 259;
constexpr char kNoInbox[] = "the server's answer holds no inbox";

// A time element: parsed when present with text, else 0.
int64_t TimeOf(const std::optional<XmlView>& node) {
  if (!node || node->Text().empty()) return 0;
  return ParseDateTime(node->Text(), DateOrder::kYearFirst);
}

std::string_view TextOf(const std::optional<XmlView>& node) {
  return node ? node->Text() : std::string_view();
}

// A delivery's file name, "&amp;" decoded and cut, into *name (one buffer
// for the whole reply: the list keeps its own copy).
void FileNameOf(const std::optional<XmlView>& node, std::string* name) {
  name->assign(TextOf(node));
  DecodeAmp(name);
  if (name->size() > kMaxFileNameChars) name->resize(kMaxFileNameChars);
}

void RefuseName(const char* what, const std::string& name, const std::string& serial) {
  AppendToLogFormatted(kLogWarning,
                       "Refused %s '%s' from the inbox of QRVP-%s: not a plain file name.", what,
                       PrintableName(name).c_str(), serial.c_str());
  Activity().Problem(serial, name,
                     StrFormat("refused %s '%s': not a plain file name", what,
                               PrintableName(name).c_str()));
}

int ReadDeliveries(XmlView& files, AccountRecord& account, InboxLists* lists) {
  const std::string network = account.network.str();
  const std::string serial = account.serial.str();
  int count = 0;
  // The records of the whole reply are made durable together, before any
  // download begins: one sync of the file system instead of one per file.
  lists->records.Defer(true);
  // Which deliveries are held is read from one listing of the folder, not
  // asked file by file.
  const std::string dir = ContentDir(account);
  if (!lists->meta.Listed(dir)) lists->meta.ListFolder(dir);
  // One clock for the whole reply: what expires during its reading expires
  // in the next.
  const int64_t now = CurrentTime();
  std::string name;
  // The list is made as long as the reply has file elements, at once: grown
  // by doubling, a long one would hold up to twice its room, and both the
  // old and the new block while it moves.
  size_t elements = 0;
  for (XmlView counter = files; counter.FindNextChild("file");) ++elements;
  lists->deliveries.reserve(lists->deliveries.size() + elements);
  lists->deliveries.set_network(network);
  while (std::optional<XmlView> file = files.FindNextChild("file")) {
    // Each child is found after the previous one, so the order is fixed.
    auto title = file->FindNextChild("title");
    auto fname = file->FindNextChild("fname");
    auto isci = file->FindNextChild("isci");
    auto size = file->FindNextChild("size");
    auto secs = file->FindNextChild("secs");
    // The creation date is looked for only because later values are found
    // after it; nothing keeps or uses it.
    (void)file->FindNextChild("create");
    auto due = file->FindNextChild("due");
    auto kill = file->FindNextChild("kill");
    auto revision = file->FindNextChild("revision");
    auto status = file->FindNextChild("status");

    DeliveryRecord d;
    d.id = file->Attribute() ? LeadingInt32(*file->Attribute()) : 0;
    FileNameOf(fname, &name);
    d.size = std::max<int64_t>(LeadingInt64(TextOf(size)), 0);
    // A play length is never negative, and a float holds the rest.
    d.secs = static_cast<float>(std::clamp(LeadingDouble(TextOf(secs)), 0.0, 1e9));
    d.due = TimeOf(due);
    d.kill = TimeOf(kill);
    d.revision = LeadingInt32(TextOf(revision));
    d.status = status && status->Attribute() ? LeadingInt32(*status->Attribute()) : 0;
    if (d.kill == 0 || d.kill == -1) d.kill = now + kDefaultKillSeconds;
    if (d.kill <= now) continue;  // expired: neither recorded nor counted
    if (!IsPlainName(name)) {
      RefuseName("file name", name, serial);
      continue;
    }
    // The list keeps the texts in its own block.
    const DeliveryRecord& kept =
        lists->deliveries.Add(std::move(d), {TextOf(title), name, TextOf(isci)});
    if (!IsUpgradeName(name)) {
      RecordDelivery(kept, dir, network, lists->records, lists->fetch_follows);
      ++count;
    }
  }
  // A record that could not be committed is logged and forgotten by the
  // cache: the fetch finds its file not recorded, and the next cycle writes it.
  (void)lists->records.CommitAll(dir);
  lists->records.Defer(false);
  return count;
}

void ReadRevocations(XmlView& revokes, const AccountRecord& account, InboxLists* lists) {
  const std::string serial = account.serial.str();
  int count = 0;
  std::string fname;
  while (std::optional<XmlView> revoke = revokes.FindNextChild("revoke")) {
    ++count;
    auto name = revoke->FindNextChild("fileName");
    auto isci = revoke->FindNextChild("fileISCI");
    auto expiration = revoke->FindNextChild("expiration");
    const int64_t now = CurrentTime();
    int64_t expires = TimeOf(expiration);
    if (expires == 0) expires = now + kDefaultRevocationSeconds;
    if (expires <= now) continue;  // counted, not recorded
    FileNameOf(name, &fname);
    if (!IsPlainName(fname)) {
      RefuseName("revoked file name", fname, serial);
      continue;
    }
    lists->revocations.Add(DeliveryRecord{}, {{}, fname, TextOf(isci)});
  }
  // fixed text (with its four dots and its trailing blank)
  AppendToLogFormatted(kLogInfo, "Inbox received %d revoke%s from %s. Starting needed downloads.... ",
                       count, count <= 1 ? "" : "s", account.network.str().c_str());
}

}  // namespace

bool RequestAccountInbox(AccountRecord& account, InboxLists* lists, std::string* failure) {
  const std::string serial = account.serial.str();
  std::string local;
  std::string& why = failure != nullptr ? *failure : local;
  why.clear();
  auto fail = [&](std::string words, ProblemCause cause = {}) {
    why = std::move(words);
    Activity().Problem(serial, "", why, std::move(cause));
    return false;
  };
  if (account.server1.view().empty() && account.server2.view().empty()) {
    account.failedfilecount = 0;
    return fail("the account has no content server");
  }
  // fixed text: the server's interface
  const std::string path = StrFormat("/pub/inbox.aspx?sn=%s&id=%s&token=%s", serial.c_str(),
                                     MachineId().c_str(), RequestToken().c_str());
  InboxAnswer answer;
  // While the server prepares the inbox, the content folder is listed and
  // its records are read: the deliveries that follow ask for them one by one.
  lists->meta.StartReadingRecords(ContentDir(account));
  std::optional<std::string> reply =
      RequestInbox(account.server1.str(), account.server2.str(), path, &answer);
  if (!reply) {
    if (StopRequested()) return false;  // the servers were not given their chance
    // This machine ran short of descriptors or memory: no server was given
    // its chance either, and nothing counts against the account.
    if (answer.local_shortage) {
      return fail(answer.failure, {ProblemCause::Kind::kLocal, ""});
    }
    account.failedinboxcount += 1;
    account.failedfilecount += 1;
    AppendToLogFormatted(kLogWarning, "All inbox sites failed for account %s.", serial.c_str());
    HttpResult last;
    last.error = answer.error;
    last.status = answer.status;
    return fail(answer.failure, CauseOf(answer.server, last));
  }
  account.failedfilecount = 0;
  // The reply is handed over, not copied: a large one is held once here.
  if (ReadAccountInboxReply(account, std::move(*reply), lists, &why)) return true;
  // An answer that holds no inbox: its status says more, when it is not 200.
  if (why == kNoInbox && answer.status != 200 && answer.status != 0) {
    return fail(StrFormat("server %s answered %d", answer.server.c_str(), answer.status),
                {ProblemCause::Kind::kServerFault, answer.server});
  }
  // The server that sent the answer is what the problem is about: it
  // refused the account, or sent no inbox.
  return fail(why, {why == kNoInbox ? ProblemCause::Kind::kServerFault
                                    : ProblemCause::Kind::kRefused,
                    answer.server});
}

bool ReadAccountInboxReply(AccountRecord& account, std::string reply, InboxLists* lists,
                           std::string* failure) {
  const std::string serial = account.serial.str();
  // Memory: the document takes the reply over, and everything below is
  // read in place: the reply is held once.
  const XmlNode doc = XmlNode::ParseOwned(std::move(reply));
  XmlView doc_view(doc);
  std::optional<XmlView> inbox = doc_view.FindNextChild("inbox");
  if (!inbox) {
    std::string why = kNoInbox;
    if (std::optional<XmlView> error = doc_view.FindNextChild("error")) {
      if (std::optional<XmlView> msg = error->FindNextChild("msg")) {
        const std::string text(msg->Text());
        AppendToLogFormatted(kLogWarning, "Inbox server rejected request for 'QRVP-%s': %s",
                             serial.c_str(), text.c_str());
        why = "the server refused the account: " + text;
      }
    }
    if (why == kNoInbox) {
      AppendToLogFormatted(kLogWarning, "The inbox answer for QRVP-%s holds no inbox.",
                           serial.c_str());
    }
    if (failure != nullptr) *failure = why;
    Activity().Problem(serial, "", why);
    return false;
  }
  if (std::optional<XmlView> files = inbox->FindNextChild("files")) {
    const int count = ReadDeliveries(*files, account, lists);
    // fixed text (with its four dots and its trailing blank)
    AppendToLogFormatted(kLogInfo,
                         "Inbox received %d file deliver%s from %s. Starting needed downloads.... ",
                         count, count <= 1 ? "y" : "ies", account.network.str().c_str());
    const int64_t now = CurrentTime();
    account.lastfilecount.Set(std::to_string(count));
    account.lastdownload.Set(FormatLocalDateTime(now) + "\t");
    account.nextdownload.Set(FormatLocalDateTime(now + Schedule().polling_interval_ms / 1000) +
                             "\t");
  }
  if (std::optional<XmlView> revokes = inbox->FindNextChild("revokes")) {
    ReadRevocations(*revokes, account, lists);
  }
  return true;
}

}  // namespace doz
