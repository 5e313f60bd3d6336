// Each account's health across restarts: whether it fails and since when,
// the last cause, the files waiting, its last success and last attempt.
// A restart must not make a failing station look healthy, so the inbox
// thread keeps these facts of the activity board (inbox/activity.h) in a
// file of its own, "account_health.txt" in the WWW directory beside the
// stores (whose layout stays as it is), and gives them back to the board
// at start, before the console can ask:
//
//   # dozurav account health 1
//   # serial, last attempt, last success, failing since, failures in a row,
//   # last error time, cause, cause server, files pending, failed files, last error
//   100200300<TAB>1800000000<TAB>1799990000<TAB>1799995000<TAB>3<TAB>...
//
// Times are seconds since 1970 (0: none); control characters (a tab among
// them) are written as '?'. The file is replaced atomically, readable by
// root only (an error may name a server or a file). A file that cannot be
// read, or is not such a file, is logged (level 2) and ignored: the
// accounts' health then starts afresh (from accounts.xml, as before the
// file existed). Lines the reader does not understand are skipped, and an
// account no longer in the list is dropped at the next save.
//
// The inbox thread alone reads and writes the file. It saves after a cycle
// that changed an account's state (failing or not, the cause, the files
// waiting), and at the end of every pass whatever changed, so a file that
// changes only its times is written once per pass, not once per account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inbox/activity.h"

namespace doz {

inline constexpr char kHealthFileName[] = "account_health.txt";

// The file's text for these accounts. `state_only` leaves out what changes
// with every cycle (the times but failing since, the failures in a row), for
// telling whether an account's state changed.
std::string HealthFileText(const std::vector<AccountActivity>& accounts, bool state_only = false);
// The accounts a file's text holds; lines not understood are skipped.
// False when the text is not such a file (its first line is not the head).
[[nodiscard]] bool ParseHealthFile(std::string_view text, std::vector<AccountActivity>* accounts);

// Inbox thread, at start: gives the file's facts of the accounts in the
// account list to the board (ActivityBoard::Restore).
void RestoreAccountHealth();
// Inbox thread, at the end of a pass: saves the board's facts of the
// accounts in the list when anything changed.
void KeepAccountHealth();
// Inbox thread, after the cycle of `serial`: saves them when that account's
// state changed (only its own line is looked at).
void KeepAccountHealthAfterCycle(const std::string& serial);

}  // namespace doz
