// The inbox thread's schedule beside its loop (inbox/inbox_thread.cc): the
// checks of one account waiting to run, the planned file retries and what
// the console is told of them. Used by the inbox thread; the checks'
// queue alone is also filled from other threads (RequestAccountCheck),
// under its own lock.
#ifndef DOZ_INBOX_SCHEDULE_H_
#define DOZ_INBOX_SCHEDULE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inbox/inbox.h"

namespace doz {

// A failed account is tried again this long after its last download.
inline constexpr int64_t kRetryAfterSeconds = 300;

// The time of the account's last download, read from its record.
int64_t LastDownload(const AccountRecord& account);

// A check of one account waiting to run: the time it may run, and whether
// the console asked for it (else the first pass after a start left it).
struct AccountCheck {
  int64_t not_before = 0;
  bool asked = false;
};

// Leaves a check of the account for `when`; one already waiting keeps the
// earlier time.
void LeaveCheck(const std::string& serial, int64_t when, bool asked);
// The checks due at `now`, taken out, by serial.
std::map<std::string, AccountCheck> TakeDueChecks(int64_t now);
// A cycle of the account is under way: it takes the check waiting for it.
void CheckTaken(const std::string& serial);
// Every waiting check forgotten (a new inbox thread starts).
void ForgetChecks();

// The account's file retry after a cycle that read its inbox and started
// at `cycle_start`, from the deliveries it could not fetch.
void PlanFileRetry(const std::string& serial, std::vector<std::string> failed,
                   int64_t cycle_start);
// Tells the console when the account is tried again after a failure: the
// first status pass (the next at `tick`) inside the reporting window at or
// after its retry is due, else the next main pass (`next_pass`).
void ShowNextTry(const AccountRecord& account, int64_t tick, int64_t next_pass);
// Tells the console when each of `accounts` is tried again (the next
// status pass at `tick`, the next main pass at `next_pass`); file retries
// of accounts that are gone are dropped.
void ShowNextTries(const std::vector<AccountRecord>& accounts, int64_t tick, int64_t next_pass);

}  // namespace doz

#endif  // DOZ_INBOX_SCHEDULE_H_
