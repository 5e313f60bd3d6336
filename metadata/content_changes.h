// What this process changed in the content folders, for a reader that keeps
// a listing of them (the console's content page) and would otherwise have to
// list every folder again to find out.
//
// Whoever renames a content file into place, removes one, or writes or
// removes a record tells the feed the path, once as it starts and once when
// it is done (a ContentChange around the change). So a reader that looks at
// a folder's change time first and asks the feed after has been told of
// every change this process made that moved that time: a folder whose time
// moved with nothing told is one another program changed.
//
// One reader takes the changes (Take); the feed keeps each changed name once
// until then. Past kMaxPending names it forgets them and says so: the reader
// then looks at every folder again. The bound is kept small on purpose: the
// reader (the console's content page) may not come for hours, and names
// kept that long, made one by one during a large pass, hold on to the
// memory the pass freed around them (100,000 names kept about 50 MiB in use
// after a pass of 100,000 new files; listing every folder once costs less).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace doz {

class ContentChangeFeed {
 public:
  static constexpr size_t kMaxPending = 10'000;

  // A change to `path`: a content file "<dir><name>" or its record
  // "<dir>META/<name>.meta" (a record's change is its file's).
  void Note(std::string_view path);

  // How many changes were told since the start (each is told twice). A page
  // compares it to know whether to ask for the listing again.
  uint64_t Count() const;

  struct Changes {
    // Per folder ("<dir>", ending '/'), the names of the content files
    // changed.
    std::map<std::string, std::set<std::string>, std::less<>> names;
    // More changed than the feed keeps: every folder may have changed.
    bool overflowed = false;
  };
  // Everything told since the last Take.
  Changes Take();

 private:
  mutable Mutex mu_;
  Changes pending_ GUARDED_BY(mu_);
  size_t pending_names_ GUARDED_BY(mu_) = 0;
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

// The process's feed.
ContentChangeFeed& ContentChanges();

// Tells the feed of a change to `path` (see Note) when made and when done:
// put one in the scope of the rename or removal.
class ContentChange {
 public:
  explicit ContentChange(std::string path) : path_(std::move(path)) {
    ContentChanges().Note(path_);
  }
  ~ContentChange() { ContentChanges().Note(path_); }
  ContentChange(const ContentChange&) = delete;
  ContentChange& operator=(const ContentChange&) = delete;

 private:
  std::string path_;
};

}  // namespace doz
