// The fetch's plan for one delivery, from the cycle's records.
#include "inbox/fetch_plan.h"

namespace doz {
namespace {

// The plan for a file held in `plan.target`, whose record is `record`.
void PlanHeld(const DeliveryRecord& d, const MetaCache::Digest& record, DeliveryPlan& plan) {
  const int64_t stored = record.revision();
  // An equal or later stored revision is held; only an older one is replaced. Example: stored 3
  // against d.revision 5 gives kReplace, while 5 or 7 gives kHold.
  if (stored < d.revision) {
    plan.step = FetchStep::kReplace;
    return;
  }
  plan.step = FetchStep::kHold;
  plan.reconfirm = !ReceiptOnServer(d.status);
  // Stamped only for a resent receipt of exactly this revision whose record lacks its arrival; a
  // later revision held (7 against 5) is never stamped.
  plan.stamp_arrival =
      plan.reconfirm && stored == d.revision && !record.arrived();
}

}  // namespace

DeliveryPlan PlanDelivery(const DeliveryRecord& d, const std::string& network,
                          const std::string& dir, MetaCache& cache) {
  DeliveryPlan plan;
  plan.target = dir;
  if (!cache.Holds(dir, d.fname)) {
    plan.step = FetchStep::kFetch;
    return plan;
  }
  const MetaCache::Digest top = cache.DigestOf(dir, d.fname);
  plan.found_network = top.network();
  // A record naming no network is flagged, and it then fails the match below unless `network` is
  // empty too.
  plan.unrecorded_top = plan.found_network.empty();
  if (plan.found_network == network) {
    PlanHeld(d, top, plan);
    return plan;
  }
  if (!IsPlainName(network)) {
    plan.step = FetchStep::kRefuse;
    return plan;
  }
  plan.target = dir + network + "/";
  plan.in_subfolder = true;
  if (cache.Holds(plan.target, d.fname)) {
    PlanHeld(d, cache.DigestOf(plan.target, d.fname), plan);
  } else {
    plan.step = FetchStep::kSubFolder;
  }
  return plan;
}

bool HeldInRevision(const DeliveryRecord& d, const std::string& network, const std::string& dir,
                    MetaCache& cache) {
  auto held_in = [&](std::string_view at) {
    // Uses >= as PlanHeld does, so a later revision counts as held; the top is checked whatever
    // network its record names.
    return cache.Holds(at, d.fname) && cache.DigestOf(at, d.fname).revision() >= d.revision;
  };
  return held_in(dir) || (IsPlainName(network) && held_in(dir + network + "/"));
}

}  // namespace doz
