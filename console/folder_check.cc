/*
 * Checks that a configured content folder can serve as one and turns each problem into a
 * FolderCheck with a kind and the words that describe it. CheckContentFolder tests in a fixed
 * order: empty, not a full path, a stat of the path without its trailing slash, an optional
 * creation of a missing folder, and last a write probe that makes and removes a private file.
 * Errors from these steps map to problem kinds, with FileOnTheWay naming the component that is a
 * file when the system reports ENOTDIR. Sentence puts the folder before the words, and
 * FolderProblemName gives each kind a short name.
 */
#include "console/folder_check.h"

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "platform/env.h"
#include "platform/process.h"

namespace doz {
namespace {

// The name the probe file takes (with TempNameFor's digits after it): a
// hidden name, so no listing of the folder shows it in the moment it is there.
constexpr char kProbeName[] = ".dozurav-write-test";

std::string WithoutSlash(const std::string& dir) {
  // The size check keeps "/" itself whole; "/srv/audio/" becomes "/srv/audio".
  if (dir.size() > 1 && dir.back() == '/') return dir.substr(0, dir.size() - 1);
  return dir;
}

// The first component of `dir` that exists and is not a folder; empty when
// there is none.
std::string FileOnTheWay(const std::string& dir) {
  // Starts at index 1 so the root slash yields no empty prefix; for "/srv/a/b" it looks at "/srv",
  // then "/srv/a", and stops at the first component that cannot be stat'ed.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    FileInfo info;
    const int rc = env().Stat(prefix, &info);
    // A link is not reported as the file in the way.
    if (rc == 0 && !info.is_dir && !info.is_link) return prefix;
    if (rc != 0) break;
  }
  return std::string();
}

FolderCheck Problem(FolderProblem problem, std::string words) {
  FolderCheck c;
  c.problem = problem;
  c.words = std::move(words);
  return c;
}

FolderCheck CannotReach(int error) {
  // ELOOP gets its own wording; it comes from the link check in CheckContentFolder as well as from
  // the system.
  if (error == ELOOP) {
    return Problem(FolderProblem::kCannotReach,
                   "goes through a symbolic link the service does not follow (one another user "
                   "could change)");
  }
  return Problem(FolderProblem::kCannotReach,
                 StrFormat("cannot be reached by the service (%s)", SystemErrorText(error).c_str()));
}

// Makes a new file in `dir` under a name nobody can predict and removes it.
int ProbeWrite(const std::string& dir) {
  std::string probe;
  std::unique_ptr<File> file;
  int rc = CreateTempFile(dir + kProbeName, /*private_file=*/true, &probe, &file);
  if (rc != 0) return rc;
  // Unlink is tried even when Close failed, so the probe is not left behind; a Close error is
  // returned ahead of an Unlink error.
  rc = file->Close();
  const int removed = env().Unlink(probe);
  return rc != 0 ? rc : removed;
}

}  // namespace

std::string FolderCheck::Sentence(const std::string& dir) const {
  if (ok()) return std::string();
  // kEmpty has no folder to name, so its words alone form the sentence: "No folder was given."
  if (problem == FolderProblem::kEmpty) return words + ".";
  return dir + " " + words + ".";
}

const char* FolderProblemName(FolderProblem problem) {
  switch (problem) {
    case FolderProblem::kNone: return "";
    case FolderProblem::kEmpty: return "empty";
    case FolderProblem::kRelative: return "relative";
    case FolderProblem::kNotAFolder: return "not_a_folder";
    case FolderProblem::kMissing: return "missing";
    case FolderProblem::kCannotCreate: return "cannot_create";
    case FolderProblem::kNotWritable: return "not_writable";
    case FolderProblem::kCannotReach: return "cannot_reach";
  }
  return "";
}

FolderCheck CheckContentFolder(const std::string& dir, bool create) {
  if (dir.empty()) {
    return Problem(FolderProblem::kEmpty, "No folder was given");
  }
  // Only a full path names one place: a relative one would depend on the
  // service's working directory.
  if (!dir.starts_with('/')) {
    return Problem(FolderProblem::kRelative,
                   "is not a full path: a content folder is named from the root, such as "
                   "/srv/audio/");
  }
  FolderCheck check;
  FileInfo info;
  int rc = env().Stat(WithoutSlash(dir), &info);
  // A link at the folder itself is turned into ELOOP, so it is reported as unreachable rather than
  // followed.
  if (rc == 0 && info.is_link) rc = ELOOP;
  if (rc == 0 && !info.is_dir) return Problem(FolderProblem::kNotAFolder, "is a file, not a folder");
  // ENOTDIR means some component above the folder is a file, which FileOnTheWay tries to name.
  if (rc == ENOTDIR) {
    const std::string file = FileOnTheWay(dir);
    return Problem(FolderProblem::kNotAFolder,
                   file.empty() ? std::string("has a file where a folder should be")
                                : StrFormat("cannot be a folder: %s is a file", file.c_str()));
  }
  if (rc == ENOENT) {
    if (!create) return Problem(FolderProblem::kMissing, "does not exist");
    rc = env().MkDirs(dir);
    // EEXIST counts as success but leaves `created` false, since only a return of 0 marks the
    // folder as made here.
    if (rc != 0 && rc != EEXIST) {
      if (rc == ENOTDIR) {
        const std::string file = FileOnTheWay(dir);
        if (!file.empty()) {
          return Problem(FolderProblem::kCannotCreate,
                         StrFormat("could not be created: %s is a file", file.c_str()));
        }
      }
      return Problem(FolderProblem::kCannotCreate,
                     StrFormat("could not be created (%s)", SystemErrorText(rc).c_str()));
    }
    check.created = rc == 0;
  } else if (rc != 0) {
    return CannotReach(rc);
  }
  // Even an existing folder is probed, so a folder that can be read but not written gives
  // kNotWritable with the system's error text.
  if (const int written = ProbeWrite(dir); written != 0) {
    if (written == ELOOP) return CannotReach(written);
    return Problem(FolderProblem::kNotWritable,
                   StrFormat("cannot be written by the service (%s)",
                             SystemErrorText(written).c_str()));
  }
  return check;
}

}  // namespace doz
