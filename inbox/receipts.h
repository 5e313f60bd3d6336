// The receipts of a fetch: sent on a worker of their own, in the order the
// placement (inbox/placement.h) hands them over, while the next files
// download. Only the placement hands receipts over, and only once their
// records are durable (RecordWriter::ReceiptMayLeave).
//
// THREADS
//
//   owner     the inbox thread, through its fetch's placement: Send, Take
//   worker    "receipts", its SerialWorker: the one loop that sends them
//             (SendBatch); without a thread to be had, the same loop runs
//             on the owner's thread, inside Send
//
// A batch handed over is the worker's alone and never changed (the copies
// in ReceiptJob, the servers known to be slow); the worker's requests run
// under a RequestContext of its own, bounded by the owner's stop request
// and stamping its heartbeat. What comes back (each outcome, the servers
// that timed out, a local shortage) waits under mu_ until the owner takes
// it (Take) and applies it: the worker writes nothing the owner reads
// otherwise. The destructor waits until every receipt handed over is
// answered.
//
// With parallel_downloads, that many receipts' requests are under way at
// once (each started ahead while one is answered): the answers are taken
// in order, but the server may see the requests in another order. Each
// receipt's request path is stamped once, so a request started ahead is
// the one that is answered, never sent a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metadata/delivery_record.h"
#include "platform/thread.h"
#include "serverclient/http_request.h"

namespace doz {

// A receipt, with everything the worker reads of its delivery, copied.
struct ReceiptJob {
  DeliveryRecord* delivery = nullptr;  // never read by the worker: handed back with its answer
  int32_t id = 0;
  bool from_first = true;  // served by server1, else server2: its receipt goes there first
  // The delivery was held (kDeliveryHeld) before its receipt was answered.
  bool was_held = false;
  // Once held, the log says the file went to the network's sub-folder
  // (network) because network `found_network` holds one of that name.
  bool tell_subfolder = false;
  std::string fname;
  std::string network;
  std::string found_network;
};

// How a receipt went.
struct ReceiptOutcome {
  DeliveryRecord* delivery = nullptr;
  bool confirmed = false;  // a server answered 200
};

class ReceiptSender {
 public:
  // `parallel`: receipts whose requests may be under way at once (the
  // account's parallel_downloads); `owner`: the owner's context (its stop
  // request and heartbeat bound the worker's requests; what they learn is
  // told to it by Take); null: none.
  ReceiptSender(std::string serial, std::string server1, std::string server2, size_t parallel,
                RequestContext* owner);
  ~ReceiptSender() = default;
  ReceiptSender(const ReceiptSender&) = delete;
  ReceiptSender& operator=(const ReceiptSender&) = delete;

  // Hands `jobs` over, after every receipt handed over before.
  void Send(std::vector<ReceiptJob> jobs) EXCLUDES(mu_);

  // The outcomes so far, in order; with `wait`, once every receipt handed
  // over is answered. The servers the worker's requests found slow, and a
  // shortage they met, are told to the owner's context.
  std::vector<ReceiptOutcome> Take(bool wait) EXCLUDES(mu_);

 private:
  struct Batch {
    std::vector<ReceiptJob> jobs;
    std::set<std::string> slow;  // timed out earlier in the pass: not asked
  };
  // The one receipt loop: each receipt of `batch` sent and answered in
  // order, the next ones started ahead with parallel_downloads.
  void SendBatch(const Batch& batch) EXCLUDES(mu_);

  const std::string serial_;
  const std::string server1_;
  const std::string server2_;
  const size_t parallel_;
  RequestContext* const owner_;
  // The worker's requests' context: used by one job at a time, on the
  // worker (or inline, on the owner's thread).
  RequestContext requests_;
  Mutex mu_;
  std::vector<ReceiptOutcome> outcomes_ GUARDED_BY(mu_);
  std::set<std::string> found_slow_ GUARDED_BY(mu_);
  int shortage_ GUARDED_BY(mu_) = 0;
  SerialWorker worker_;  // last: the first to go, once every receipt is answered
};

}  // namespace doz
