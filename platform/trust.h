// The trust rule, written once: whether users other than this process's
// own and the system's may change, rename or remove what a path names.
// The real Env's walk (links it follows, folders where it renames with
// care) and the upgrade's check of the installer it runs both ask it.
#pragma once

#include <string>

#include "platform/env.h"

namespace doz {

// True when others may change the entry `info` describes: it is owned by
// another user, or others may write it. A folder further up the path
// (`above_parent`) that others may write still keeps them from renaming
// what is not theirs when it is sticky (as /tmp is).
[[nodiscard]] inline bool OthersMayChange(const FileInfo& info, bool above_parent = false) {
  if (!info.owner_trusted) return true;
  return info.others_may_write && !(above_parent && info.sticky);
}

// Empty when no user but this process's own (or the system) can change
// the file `file`, or the folder it lies in, or rename either, up to the
// root; otherwise the first path another user could change (`file` itself
// when it cannot be looked at).
[[nodiscard]] std::string ChangeableByOthers(const std::string& file);

}  // namespace doz
