// An account inbox reply as a content server might send it: the XML
// reader, the deliveries and revocations read from it, and the metadata
// files recorded for them in a content directory.
//
// The first byte picks the account's network: "Net A", "Other Net" (the
// network that owns the file a.mp3 at the top of the content directory) or
// "..", which can never be a sub-directory. What must hold: every name kept
// is a plain name of at most 259 characters; every kept delivery is
// unexpired; every recorded delivery has a metadata file that names it and
// the account's network; the file of the other network, and its record,
// stay as they were; nothing outside the sandbox is touched.
#include <filesystem>
#include <string>

#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace doz::fuzz {
namespace {

constexpr char kOtherFile[] = "a.mp3";
constexpr char kOtherBytes[] = "held for the other network";
constexpr char kOtherMeta[] =
    "filename=a.mp3\r\nisci=\r\nduedate=0\r\nkilldate=4102444800\r\nrevision=9\r\n"
    "status=1\r\ndownloaded=1\r\nnetwork=Other Net\r\n";

std::string ReadAll(const std::string& path) {
  std::string bytes;
  return ReadWholeFile(path, &bytes) == 0 ? bytes : std::string("(unreadable)");
}

// A fresh content directory holding the other network's file.
std::string FreshContentDir(const Sandbox& box) {
  const std::string dir = box.Path("DATA/acct/");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir + "META");
  Sandbox::WriteRaw(dir + kOtherFile, kOtherBytes);
  Sandbox::WriteRaw(MetaFilePath(dir, kOtherFile), kOtherMeta);
  return dir;
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  doz::fuzz::Sandbox::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  using fuzz::Check;
  const fuzz::Sandbox& box = fuzz::Sandbox::Get();
  fuzz::Bytes bytes(data, size);
  static const char* const kNetworks[] = {"Net A", "Other Net", ".."};
  const std::string network = kNetworks[bytes.Take() % 3];
  const std::string_view reply = bytes.Rest();

  const std::string dir = fuzz::FreshContentDir(box);
  AccountRecord account;
  account.network.Set(network);
  account.serial.Set("1234567");
  account.server1.Set("127.0.0.1:1");
  account.code.Set("01AB");
  account.contentpath.Set(dir);

  InboxLists lists;
  const int64_t before = CurrentTime();
  const bool has_inbox = ReadAccountInboxReply(account, std::string(reply), &lists);
  Check(has_inbox || (lists.deliveries.empty() && lists.revocations.empty()),
        "a reply without an inbox gives no lists");

  Check(lists.deliveries.empty() || lists.deliveries.network() == network,
        "the deliveries carry the account's network");
  for (const DeliveryRecord& d : lists.deliveries) {
    Check(IsPlainName(d.fname) && d.fname.size() <= 259, "a kept delivery has a plain name");
    Check(d.kill > before, "a kept delivery is unexpired");
    if (IsUpgradeName(d.fname)) continue;
    // Recorded at the top, or in the network's sub-directory when the top
    // file belongs to another network (never for a network named "..").
    std::string meta = MetaFilePath(dir, d.fname);
    if (ReadMetaValue(meta, "network") != network && IsPlainName(network)) {
      meta = MetaFilePath(dir + network + "/", d.fname);
    }
    if (!IsPlainName(network) && d.fname == fuzz::kOtherFile) continue;  // refused, logged
    Check(FileExists(meta), "a recorded delivery has a metadata file");
    Check(ReadMetaValue(meta, "filename") == d.fname.substr(0, 255),
          "the metadata file names its delivery");
    Check(ReadMetaValue(meta, "network") == network, "the metadata file names the network");
  }
  for (const DeliveryRecord& r : lists.revocations) {
    Check(IsPlainName(r.fname) && r.fname.size() <= 259, "a kept revocation has a plain name");
  }
  if (network != "Other Net") {
    Check(fuzz::ReadAll(dir + fuzz::kOtherFile) == fuzz::kOtherBytes,
          "another network's file stays");
    Check(fuzz::ReadAll(MetaFilePath(dir, fuzz::kOtherFile)) == fuzz::kOtherMeta,
          "another network's record stays");
  }
  return 0;
}
