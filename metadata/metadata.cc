// Metadata files: reading, writing, and the create-or-update step run for
// every ordinary delivery of an inbox.
#include <cerrno>
#include <string>

#include "eventlog/eventlog.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "platform/format.h"
#include "serverclient/scan_number.h"
#include "serverclient/serverclient.h"

namespace doz {
namespace {

constexpr size_t kMetaReadBytes = 2048;
constexpr size_t kMetaValueChars = 255;

// Value of the line starting with key + "=" in `text`, or none.
std::optional<std::string> ValueIn(std::string_view text, std::string_view key) {
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find_first_of("\r\n", line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(line, end - line);
    if (l.size() > key.size() && l.substr(0, key.size()) == key && l[key.size()] == '=') {
      return std::string(CutTo(std::string(l.substr(key.size() + 1)), kMetaValueChars));
    }
    line = end + 1;
  }
  return std::nullopt;
}

// A value is one line: anything from its first line end on is dropped, so a
// text from a server cannot add lines to the file.
std::string OneLine(const std::string& value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

}  // namespace

bool IsUpgradeName(std::string_view fname) {
  return fname.substr(0, sizeof(kUpgradePrefix) - 1) == kUpgradePrefix;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxPlainNameBytes) {
    return false;
  }
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string PrintableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string MetaFilePath(const std::string& dir, const std::string& name) {
  return StrFormat("%sMETA/%s.meta", dir.c_str(), name.c_str());
}

std::string ContentDir(const AccountRecord& account) {
  std::string dir = account.contentpath.str();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

int64_t MetaNumber(std::string_view text) {
  std::string s(text);
  const char* p = s.c_str();
  int64_t v = 0;
  return scan::ReadInt64(&p, &v) ? v : 0;
}

bool MetaCache::Exists(const std::string& path) {
  Entry& e = files_[path];
  if (!e.exists_known) {
    e.exists = FileExists(path);
    e.exists_known = true;
  }
  return e.exists;
}

const std::string& MetaCache::Text(const std::string& path) {
  Entry& e = files_[path];
  if (!e.text_known) {
    const int rc = ReadWholeFile(path, &e.text, kMetaReadBytes);
    if (rc != 0) e.text.clear();
    if (rc == 0 || rc == ENOENT || rc == ENOTDIR) {
      // The open answered what a stat would have.
      e.exists = rc == 0;
      e.exists_known = true;
    }
    e.text_known = true;
  }
  return e.text;
}

void MetaCache::MakeDirs(const std::string& dir) {
  if (dirs_.count(dir) > 0) return;
  const int rc = env().MkDirs(dir);
  if (rc == 0 || rc == EEXIST) dirs_.insert(dir);
}

void MetaCache::Wrote(const std::string& path, std::string_view text) {
  Entry& e = files_[path];
  e.exists_known = e.exists = true;
  e.text_known = true;
  e.text.assign(text.substr(0, kMetaReadBytes));
}

void MetaCache::Forget(const std::string& path) { files_.erase(path); }

std::string ReadMetaValue(const std::string& meta_path, std::string_view key, MetaCache* cache) {
  MetaCache local;
  MetaCache& c = cache != nullptr ? *cache : local;
  return ValueIn(c.Text(meta_path), key).value_or("");
}

bool WriteMetaFile(const std::string& meta_path, const MetaRecord& values, MetaCache* cache) {
  MetaCache local;
  MetaCache& c = cache != nullptr ? *cache : local;
  const std::string old = c.Text(meta_path);  // read first: the open answers the stat too
  const bool exists = c.Exists(meta_path);

  struct Field {
    const char* key;
    const std::optional<std::string>* value;
    bool required;
  };
  const Field fields[] = {
      {"filename", &values.filename, true},   {"isci", &values.isci, false},
      {"duedate", &values.duedate, true},     {"killdate", &values.killdate, true},
      {"revision", &values.revision, true},   {"status", &values.status, true},
      {"downloaded", &values.downloaded, false}, {"network", &values.network, false},
  };
  std::string text;
  for (const Field& f : fields) {
    std::string value;
    if (*f.value) {
      value = **f.value;
    } else if (exists) {
      value = ValueIn(old, f.key).value_or("");
    } else if (f.required) {
      AppendToLogFormatted(kLogTrace, "Missing a field when writing metadata file '%s'.",
                           meta_path.c_str());
      return false;
    }
    text += StrFormat("%s=%s\r\n", f.key, OneLine(value).c_str());
  }
  int rc = WriteFileAtomic(meta_path, text);
  if (rc != 0) {
    c.Forget(meta_path);
    AppendToLogFormatted(kLogError, "Failed to write metadata file '%s' (%d).", meta_path.c_str(),
                         rc);
    return false;
  }
  c.Wrote(meta_path, text);
  return true;
}

int64_t ReadKillDate(const std::string& dir, const std::string& meta_name, MetaCache* cache) {
  MetaCache local;
  MetaCache& c = cache != nullptr ? *cache : local;
  std::string path = dir + "META/" + meta_name;
  const std::string& text = c.Text(path);  // read first: the open answers the stat too
  if (!c.Exists(path)) return -1;
  return MetaNumber(ValueIn(text, "killdate").value_or(""));
}

namespace {

// Brings an existing metadata file of the account's network up to date.
void UpdateMetaFile(const std::string& meta, const std::string& content,
                    const DeliveryRecord& d, MetaCache& cache) {
  int64_t stored_kill = MetaNumber(ReadMetaValue(meta, "killdate", &cache));
  if (stored_kill < d.kill) {
    MetaRecord m;
    m.killdate = std::to_string(d.kill);
    if (WriteMetaFile(meta, m, &cache)) {
      AppendToLogFormatted(kLogTrace, "Updating kill date for metafile '%s' (%s to %s).",
                           meta.c_str(), FormatLocalDateTime(stored_kill).c_str(),
                           FormatLocalDateTime(d.kill).c_str());
    }
  }
  int64_t stored_due = MetaNumber(ReadMetaValue(meta, "duedate", &cache));
  if (d.due < stored_due) {
    MetaRecord m;
    m.duedate = std::to_string(d.due);
    if (WriteMetaFile(meta, m, &cache)) {
      AppendToLogFormatted(kLogTrace, "Updating due date for metafile '%s' (%s to %s).",
                           meta.c_str(), FormatLocalDateTime(stored_due).c_str(),
                           FormatLocalDateTime(d.due).c_str());
    }
  }
  std::string revision = ReadMetaValue(meta, "revision", &cache);
  if (revision.empty()) {
    MetaRecord m;
    m.revision = "0";
    WriteMetaFile(meta, m, &cache);
  }
  if (MetaNumber(revision) < d.revision) {
    int err = env().Unlink(content);
    cache.Forget(content);
    if (err == 0) {
      MetaRecord m;
      m.revision = std::to_string(d.revision);
      WriteMetaFile(meta, m, &cache);
      AppendToLogFormatted(kLogTrace, "Removing file '%s' because there is a newer revision.",
                           content.c_str());
    } else {
      AppendToLogFormatted(kLogError,
                           "Failed to delete out-of-date file '%s'(%d). Remove this file manually.",
                           content.c_str(), err);
    }
  }
}

}  // namespace

void RecordDelivery(const DeliveryRecord& d, const AccountRecord& account, MetaCache* cache) {
  const std::string dir = ContentDir(account);
  if (dir.empty() || !IsPlainName(d.fname)) return;
  MetaCache local;
  MetaCache& c = cache != nullptr ? *cache : local;
  const std::string network = account.network.str();
  c.MakeDirs(dir + "META/");
  std::string meta = MetaFilePath(dir, d.fname);
  std::string content = dir + d.fname;
  bool in_subdir = false;
  // The metadata file is read before its existence is asked: the open
  // answers the stat too.
  while ((c.Text(meta), c.Exists(meta)) && c.Exists(content)) {
    if (ReadMetaValue(meta, "network", &c) == network) {
      UpdateMetaFile(meta, content, d, c);
      return;
    }
    // The sub-directory's record names another network too: it is replaced
    // by a fresh one below.
    if (in_subdir) break;
    // The file at the top belongs to another network: this network's copy
    // (and its record) lives in the network's sub-directory.
    if (!IsPlainName(network)) {
      AppendToLogFormatted(kLogWarning,
                           "Network name '%s' cannot be used as a sub-directory. File '%s' "
                           "not recorded.",
                           PrintableName(network).c_str(), d.fname.c_str());
      return;
    }
    const std::string sub = dir + network + "/";
    c.MakeDirs(sub + "META/");
    meta = MetaFilePath(sub, d.fname);
    content = sub + d.fname;
    in_subdir = true;
  }
  MetaRecord m;
  m.filename = d.fname;
  m.isci = d.isci;
  m.duedate = std::to_string(d.due);
  m.killdate = std::to_string(d.kill);
  m.revision = std::to_string(d.revision);
  m.status = std::to_string(d.status);
  m.downloaded = "";
  m.network = network;
  if (WriteMetaFile(meta, m, &c)) {
    AppendToLogFormatted(kLogTrace, "Metafile '%s' created.", meta.c_str());
  }
}

bool SendConfirmation(const std::string& first, const std::string& second,
                      const std::string& serial, int32_t file_id) {
  if (first.empty()) return false;
  std::string ts = FormatUtcStamp(CurrentTime());
  if (ts.empty()) return false;
  std::erase_if(ts, [](char c) { return c == ' ' || c == ':' || c == '-'; });
  const std::string path =
      StrFormat("/pub/confirm.aspx?sn=%s&file=%d&ts=%s&status=%d&id=%s&token=%s", serial.c_str(),
                file_id, ts.c_str(), 0, MachineId().c_str(), RequestToken().c_str());
  HTTPRequest request;
  if (request.CheckRequest(first, path)) return true;
  return !second.empty() && request.CheckRequest(second, path);
}

void DeleteRevokedFiles(const AccountRecord& account, const CFileList& revocations,
                        MetaCache* cache) {
  const std::string dir = ContentDir(account);
  if (dir.empty() || revocations.empty()) return;
  std::vector<DirEntry> entries;
  if (env().ListDir(dir, "*.*", &entries) != 0) return;
  for (const DirEntry& e : entries) {
    if (e.is_dir) continue;
    bool revoked = false;
    for (const DeliveryRecord& r : revocations) {
      if (!r.fname.empty() && r.fname == e.name) revoked = true;
    }
    if (!revoked) continue;
    env().Unlink(dir + e.name);
    env().Unlink(MetaFilePath(dir, e.name));
    if (cache != nullptr) {
      cache->Forget(dir + e.name);
      cache->Forget(MetaFilePath(dir, e.name));
    }
    AppendToLogFormatted(kLogInfo, "Deleted revoked file '%s'.", e.name.c_str());
  }
}

void PurgeExpiredFiles(const AccountRecord& account, MetaCache* cache) {
  const std::string dir = ContentDir(account);
  if (dir.empty()) return;
  std::vector<DirEntry> entries;
  if (env().ListDir(dir + "META/", "*.meta", &entries) != 0) return;
  const int64_t now = CurrentTime();
  for (const DirEntry& e : entries) {
    if (e.is_dir) continue;
    int64_t kill = ReadKillDate(dir, e.name, cache);
    if (kill < 0) continue;
    if (kill >= now - 86400) continue;  // one day of grace after the kill date
    std::string content = e.name.substr(0, e.name.rfind('.'));
    if (!content.empty()) env().Unlink(dir + content);
    env().Unlink(dir + "META/" + e.name);
    if (cache != nullptr) {
      if (!content.empty()) cache->Forget(dir + content);
      cache->Forget(dir + "META/" + e.name);
    }
  }
}

}  // namespace doz
