// Account and network records and their lists.
#include <cstdint>
#include <new>

#include "base/number.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "store/store.h"

namespace doz {
namespace {

// An absent text gives 0; a present one is read by LeadingInt32.
int32_t CounterFrom(const std::optional<std::string>& text) {
  return text ? LeadingInt32(*text) : 0;
}

}  // namespace

// Only length and character set are checked, not structure, so "..::" is accepted. 256 characters
// or an empty text are refused.
bool IsServerHost(std::string_view host) {
  constexpr size_t kMaxHostChars = 255;
  if (host.empty() || host.size() > kMaxHostChars) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

AddAccountResult CAcctList::Add(const AccountTexts& t) {
  // The four required texts are checked before the duplicate search, so a record lacking a serial
  // is refused without a log line. The duplicate test is exact and case-sensitive.
  if (!t.network || !t.serial || !t.server1 || !t.code) return kAccountRefused;
  if (FindBySerial(*t.serial) != nullptr) {
    AppendToLogFormatted(kLogError,
                         "Identified duplicate account for serial number %s, account ignored",
                         t.serial->c_str());
    return kAccountDuplicate;
  }
  // The record is built fully in a local and only then moved into the list, so bad_alloc leaves
  // the list unchanged. next_status_time is set to now, which includes records being loaded.
  try {
    AccountRecord record;
    record.network.Set(t.network);
    record.serial.Set(t.serial);
    record.server1.Set(t.server1);
    record.server2.Set(t.server2);
    record.code.Set(t.code);
    record.contentpath.Set(t.contentpath);
    record.registrationdate.Set(t.registrationdate);
    record.lastdownload.Set(t.lastdownload);
    record.lastfilecount.Set(t.lastfilecount);
    record.nextdownload.Set(t.nextdownload);
    record.next_status_time = env().NowSeconds();
    record.failedinboxcount = CounterFrom(t.failedinboxcount);
    record.failedfilecount = CounterFrom(t.failedfilecount);
    record.totalaccountpayload = CounterFrom(t.totalaccountpayload);
    records_.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    return kAccountRefused;  // the list is unchanged
  }
  return kAccountAdded;
}

// A linear search that returns the first match. Records without a serial never match. The pointer
// stays valid until that record is removed, because the records live in a std::list.
AccountRecord* CAcctList::FindBySerial(std::string_view serial) {
  for (AccountRecord& record : records_) {
    if (record.serial.present() && record.serial.view() == serial) return &record;
  }
  return nullptr;
}

// Reuses the non-const search, which changes nothing.
const AccountRecord* CAcctList::FindBySerial(std::string_view serial) const {
  return const_cast<CAcctList*>(this)->FindBySerial(serial);
}

// An absent serial gives nullptr rather than matching a record whose serial is present but "".
AccountRecord* CAcctList::FindBySerial(const TextField& serial) {
  return serial.present() ? FindBySerial(serial.view()) : nullptr;
}

// Removes only the first match. erase invalidates only that element.
bool CAcctList::RemoveBySerial(std::string_view serial) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->serial.present() && it->serial.view() == serial) {
      records_.erase(it);
      return true;
    }
  }
  return false;
}

bool CAcctList::RemoveBySerial(const TextField& serial) {
  return serial.present() && RemoveBySerial(serial.view());
}

// Meant for copies taken by Snapshot and changed without the lock. Each copy is matched again by
// serial, since records may have been removed in the meantime. An absent text in the copy keeps
// the live one (TextField::Set), while the four numbers are always overwritten.
void CAcctList::MergeBack(std::span<const AccountRecord> copies) {
  for (const AccountRecord& copy : copies) {
    AccountRecord* live = FindBySerial(copy.serial);
    if (live == nullptr) continue;  // removed meanwhile
    live->network.Set(copy.network);
    live->server1.Set(copy.server1);
    live->server2.Set(copy.server2);
    live->lastdownload.Set(copy.lastdownload);
    live->lastfilecount.Set(copy.lastfilecount);
    live->nextdownload.Set(copy.nextdownload);
    live->next_status_time = copy.next_status_time;
    live->failedinboxcount = copy.failedinboxcount;
    live->failedfilecount = copy.failedfilecount;
    live->totalaccountpayload = copy.totalaccountpayload;
  }
}

// Accounts whose code is absent or shorter than two characters are always renamed. For example,
// network_id 7 selects code "07AB", because "07" reads as 7.
void CAcctList::RenameNetworkById(int network_id, std::string_view new_name) {
  for (AccountRecord& record : records_) {
    std::string_view code = record.code.view();
    bool selected = !record.code.present() || code.size() < 2 ||
                    LeadingInt32(code.substr(0, 2)) == network_id;
    if (!selected) continue;
    // The name is written only when it differs or is absent.
    if (!record.network.present() || record.network.view() != new_name) {
      record.network.Set(new_name);
    }
  }
}

// No duplicate check is made, so FindById returns the earliest record added with a given id.
bool CNetwkList::Add(const std::optional<std::string>& id, const std::optional<std::string>& name,
                     const std::optional<std::string>& site,
                     const std::optional<std::string>& backup_site) {
  if (!id || !name || !site || !backup_site) return false;
  try {
    NetworkRecord record;
    record.id.Set(id);
    record.name.Set(name);
    record.site.Set(site);
    record.backupSite.Set(backup_site);
    records_.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

NetworkRecord* CNetwkList::FindById(std::string_view id) {
  for (NetworkRecord& record : records_) {
    if (record.id.present() && record.id.view() == id) return &record;
  }
  return nullptr;
}

const NetworkRecord* CNetwkList::FindById(std::string_view id) const {
  return const_cast<CNetwkList*>(this)->FindById(id);
}

// Initialization of a function-local static is thread-safe. The list is never deleted, so it
// outlives the exit of static objects.
CAcctList& AccountList() {
  static CAcctList* list = new CAcctList;  // never destroyed, see the header
  return *list;
}

CNetwkList& NetworkList() {
  static CNetwkList* list = new CNetwkList;  // never destroyed, see the header
  return *list;
}

}  // namespace doz
