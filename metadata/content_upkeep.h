// Taking content off air for one account: the files its network revoked,
// and the files whose kill date has passed.
//
// Several networks may share a content folder, and each touches only its
// own copies:
//
//   <dir>name            the account's when its record names the account's
//                        network; a file without a record (or whose record
//                        names no network) is the account's only when no
//                        other account uses the folder
//   <dir><network>/name  the account's in its own network's sub-directory,
//                        never in another network's
//
// Only a record that says so takes a file off air: a record that cannot be
// read (MetaCache::Record::damaged) never lets its file be deleted, nor does
// a record without a kill date; a warning names each such record, and the
// next delivery of the file writes it again (RecordDelivery).
//
// Every file deleted here is entered in the history of removed files
// (metadata/removal_history.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metadata/metadata.h"
#include "store/store.h"

namespace doz {

// A record's kill date: the value of its "killdate=" line when that is a
// whole line of decimal digits (seconds since 1970); none when the line is
// missing, empty, not a number, or cut off by the end of the text.
std::optional<int64_t> KillDateOf(const MetaCache::Record& record);

// True when an account other than `account` (by serial) has the same
// content directory (ContentDir: its contentpath ending with '/'). Reads
// the account list under the account lock.
bool ContentDirSharedWithOthers(const AccountRecord& account);

// Deletes the account's copies of the files the revocations name (exact
// name), each with its record: at the top of its content directory and in
// its network's sub-directory, by the rules above. A file at the top that
// is kept for want of a record that names the network says so in a
// warning (the file and the network that asked).
void DeleteRevokedFiles(const AccountRecord& account, const CFileList& revocations,
                        MetaCache* cache = nullptr);

// Deletes the account's copies whose kill date is more than one day past,
// each with its record, by the rules above.
void PurgeExpiredFiles(const AccountRecord& account, MetaCache* cache = nullptr);

}  // namespace doz
