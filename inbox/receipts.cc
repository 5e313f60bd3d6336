// The receipts of a fetch, sent on their own worker in the order handed
// over.
#include "inbox/receipts.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "eventlog/eventlog.h"
#include "serverclient/content_server.h"

namespace doz {

ReceiptSender::ReceiptSender(std::string serial, std::string server1, std::string server2,
                             size_t parallel, RequestContext* owner)
    : serial_(std::move(serial)),
      server1_(std::move(server1)),
      server2_(std::move(server2)),
      parallel_(std::max<size_t>(parallel, 1)),
      owner_(owner),
      requests_(owner != nullptr ? owner->stop() : nullptr,
                owner != nullptr ? owner->heartbeat() : nullptr),
      worker_("receipts") {}

void ReceiptSender::Send(std::vector<ReceiptJob> jobs) {
  if (jobs.empty()) return;
  auto batch = std::make_shared<const Batch>(
      Batch{std::move(jobs), owner_ != nullptr ? owner_->slow_servers() : std::set<std::string>{}});
  worker_.Post([this, batch] { SendBatch(*batch); });
}

std::vector<ReceiptOutcome> ReceiptSender::Take(bool wait) {
  if (wait) worker_.Drain();
  std::set<std::string> slow;
  int shortage = 0;
  std::vector<ReceiptOutcome> outcomes;
  {
    MutexLock lock(mu_);
    outcomes.swap(outcomes_);
    slow.swap(found_slow_);
    shortage = std::exchange(shortage_, 0);
  }
  // What the worker's requests learnt holds for the owner's too.
  if (owner_ != nullptr) {
    for (const std::string& server : slow) owner_->MarkSlow(server);
    if (shortage != 0) owner_->NoteShortage(shortage);
  }
  return outcomes;
}

void ReceiptSender::SendBatch(const Batch& batch) {
  for (const std::string& server : batch.slow) requests_.MarkSlow(server);
  const std::vector<ReceiptJob>& jobs = batch.jobs;
  // Each receipt's path is stamped once: the request started ahead and the
  // one answered are the same request (a path stamped again a second later
  // would send the receipt twice).
  std::vector<std::string> paths;
  paths.reserve(jobs.size());
  for (const ReceiptJob& job : jobs) paths.push_back(ConfirmationPath(serial_, job.id));
  auto first_server = [this](const ReceiptJob& job) -> const std::string& {
    return job.from_first ? server1_ : server2_;
  };
  auto other_server = [this](const ReceiptJob& job) -> const std::string& {
    return job.from_first ? server2_ : server1_;
  };
  // With parallel_downloads, the next receipts' requests are started while
  // one is answered; the answers still come in order.
  std::vector<std::unique_ptr<HTTPRequest>> started(jobs.size());
  size_t next = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    for (next = std::max(next, i + 1); next < jobs.size() && next < i + parallel_; ++next) {
      if (paths[next].empty()) continue;
      started[next] = std::make_unique<HTTPRequest>(&requests_);
      started[next]->Prestart(first_server(jobs[next]), paths[next]);
    }
    const ReceiptJob& job = jobs[i];
    const bool confirmed = SendConfirmationAt(first_server(job), other_server(job), paths[i],
                                              started[i].get(), &requests_);
    started[i].reset();
    if ((confirmed || job.was_held) && job.tell_subfolder) {
      AppendToLogFormatted(kLogWarning,
                           "File '%s' already downloaded from network '%s'. Saving file in "
                           "sub-directory '%s'.",
                           job.fname.c_str(), job.found_network.c_str(), job.network.c_str());
    }
    const int shortage = requests_.TakeShortage();
    MutexLock lock(mu_);
    outcomes_.push_back({job.delivery, confirmed});
    found_slow_.insert(requests_.slow_servers().begin(), requests_.slow_servers().end());
    if (shortage != 0) shortage_ = shortage;
  }
}

}  // namespace doz
