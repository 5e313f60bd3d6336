// The folder read-ahead: one content folder read on a worker thread of its
// own while the cycle waits for its server and reads the inbox. The record
// cache (metadata/meta_cache.h) starts one per content folder and is its
// only user; nothing else calls it.
//
// THREADS
//
//   owner     the thread that made it (the inbox thread, through its
//             cycle's MetaCache): every call below
//   worker    "meta reader", its SerialWorker: the folder's listing, then
//             its META directory's, then each record in the order listed
//
// Everything the two share is under mu_; a side that needs what the other
// has not done yet waits on changed_. Each listed record has a slot. The
// worker takes a pending one to read it; the owner takes a read one
// (Take), or a pending one to read it itself, or drops it (Drop: the cycle
// changed the file). A slot is taken at most once, so every record is read
// once and nothing read before the cycle's own change is handed out after
// it: a drop that comes before the records are listed is kept and applied
// to the listing, as is a record the owner read itself before then. The
// texts read and not taken yet are kept apart from the slots, and their
// bytes are bounded: past the bound the worker waits for the owner to take
// some.
//
// Without a thread to be had, the listings are made at once by the owner
// (its worker runs inline), and the owner reads every record itself.
//
// A failure the worker meets listing (an exception of the Env) is thrown
// to the owner by the call that takes that listing, every time at that
// call; one it meets reading a record is never handed over: the owner
// reads that record itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace doz {

class FolderReadAhead {
 public:
  // Starts reading the content folder `dir` (ending with '/'); at most
  // `most_waiting` bytes of text read and not taken yet.
  FolderReadAhead(std::string dir, size_t most_waiting);
  // Stops the worker and waits for it.
  ~FolderReadAhead();
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  const std::string& dir() const { return dir_; }

  // The folder's listing and ListNames' result, once; waits for it. The
  // exception the worker met listing it is thrown here.
  int TakeFolderListing(NameList* listed) EXCLUDES(mu_);
  // The records ("*.meta") listed in the META directory, indexed; waits for
  // the listing. The exception the worker met listing them is thrown here,
  // at every call.
  const NameList& Records() EXCLUDES(mu_);
  // The records listed, when they are without a failure; null (without
  // waiting) before.
  const NameList* RecordsIfListed() EXCLUDES(mu_);
  // The record `name` as the worker read it (true, with its text and the
  // read's result); false when the caller is to read it itself. Either way
  // the record is the caller's from then on: the worker never hands out a
  // read of it later.
  bool Take(std::string_view name, std::string* text, int* rc) EXCLUDES(mu_);
  // The cycle changed the record `name`: what the worker read or reads of
  // it is not handed out.
  void Drop(std::string_view name) EXCLUDES(mu_);
  // The bytes of text read and not taken yet, each counted with what
  // keeping it costs beside its bytes.
  size_t waiting_bytes() EXCLUDES(mu_);

 private:
  enum class Stage { kStarted, kFolderListed, kRecordsListed };
  enum State : uint8_t { kPending, kReading, kRead, kTaken };
  // A read slot's text and the read's result, until taken.
  struct Text {
    std::string text;
    int rc = 0;
  };
  // What a text kept costs beside its bytes: its place in texts_ (a node
  // of some 56 bytes) and the heap's own bookkeeping of both blocks.
  static constexpr size_t kTextCost = 96;

  // The worker's job.
  void Run() EXCLUDES(mu_);
  void ListRecords() EXCLUDES(mu_);
  void ReadRecords() EXCLUDES(mu_);
  // The text of the read slot `at`, taken out.
  Text Release(size_t at) REQUIRES(mu_);
  // The slot of `name` once no read of it is under way; none when the
  // records are not listed yet, it is not among them, or it was taken. A
  // pending slot it returns is marked taken: the caller reads it itself.
  std::optional<size_t> Claim(std::string_view name) REQUIRES(mu_);
  // Publishes a stage and wakes whoever waits for it.
  void Reached(Stage stage) REQUIRES(mu_);

  const std::string dir_;
  const std::string meta_dir_;
  const size_t most_waiting_;  // waiting_bytes_ past which the worker waits
  Mutex mu_;
  CondVar changed_;
  bool stop_ GUARDED_BY(mu_) = false;
  Stage stage_ GUARDED_BY(mu_) = Stage::kStarted;
  int claims_ GUARDED_BY(mu_) = 0;  // owner calls waiting for a read under way
  NameList folder_listed_ GUARDED_BY(mu_);
  int folder_rc_ GUARDED_BY(mu_) = 0;
  std::exception_ptr folder_failure_ GUARDED_BY(mu_);
  // Dropped or read by the owner before the records were listed.
  std::set<std::string, std::less<>> dropped_ GUARDED_BY(mu_);
  // Written by the worker before the stage kRecordsListed is published, and
  // not changed after: read without the lock by the worker, and by the
  // owner once it saw that stage.
  NameList records_;  // in the order listed; slots_[i] is records_'s i-th
  std::exception_ptr records_failure_;
  std::vector<State> slots_ GUARDED_BY(mu_);
  // The texts of the slots read and not taken, by their position.
  std::unordered_map<uint32_t, Text> texts_ GUARDED_BY(mu_);
  size_t waiting_bytes_ GUARDED_BY(mu_) = 0;
  bool room_wanted_ GUARDED_BY(mu_) = false;  // the worker waits for room
  SerialWorker worker_;  // last: the first to go, once the job was told to stop
};

}  // namespace doz
