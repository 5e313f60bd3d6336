// The check a content folder passes before the console makes it an
// account's folder or the default one: a full path, a folder (not a file),
// one the service can write in (a probe file is made and removed), and one
// that exists, unless the page asked for it to be created ("Create it").
// A mistyped folder is never made silently.
#pragma once

#include <string>

namespace doz {

enum class FolderProblem {
  kNone,
  kEmpty,         // no folder was given
  kRelative,      // not a full path
  kNotAFolder,    // a file, or a file on its way
  kMissing,       // does not exist (and was not to be created)
  kCannotCreate,  // was to be created, and could not be
  kNotWritable,   // exists, and the probe file could not be made
  kCannotReach,   // the service cannot look at it (a link it does not follow, no access)
};

struct FolderCheck {
  FolderProblem problem = FolderProblem::kNone;
  // What is wrong, as the words after the folder's path ("does not exist",
  // "is a file, not a folder"); empty when nothing is.
  std::string words;
  bool created = false;  // the check made the folder (with its parents)

  bool ok() const { return problem == FolderProblem::kNone; }
  // The whole sentence: "/srv/audoi/ does not exist."
  std::string Sentence(const std::string& dir) const;
};

// The problem's name in the console's answers: "relative", "not_a_folder",
// "missing", "cannot_create", "not_writable", "cannot_reach", "empty".
const char* FolderProblemName(FolderProblem problem);

// Checks `dir` (a directory text ending with '/'); with `create`, a folder
// that does not exist is made with its parents first.
[[nodiscard]] FolderCheck CheckContentFolder(const std::string& dir, bool create);

}  // namespace doz
