// The fetch's plan for one ordinary delivery: what is to be done with it,
// decided from the cycle's records alone. The fetch (inbox/fetch.cc) then
// carries the plan out, and the placement (inbox/placement.h) puts what it
// downloaded in place.
//
// A held file is the current one unless the inbox has a newer revision:
// that one is fetched and takes the held file's place once it is whole.
// The top of the content folder holds the copies whose records name the
// account's network; a file of the same name whose record names another
// network stays, and this network's copy goes to its own sub-folder.
//
//   kHold       held in this revision (or a later one), at the top or in
//               the network's sub-folder: nothing to fetch; its receipt is
//               sent again when the server has none
//   kReplace    an older revision is held: fetched, it takes its place
//   kSubFolder  the top holds another network's file of that name: fetched
//               into the network's sub-folder
//   kFetch      not held: fetched into the top of the content folder
//   kRefuse     the top holds another network's file and the network's
//               name cannot be a folder: nothing is done
#pragma once

#include <string>

#include "metadata/content_upkeep.h"
#include "metadata/meta_cache.h"

namespace doz {

enum class FetchStep { kHold, kReplace, kSubFolder, kFetch, kRefuse };

struct DeliveryPlan {
  FetchStep step = FetchStep::kFetch;
  std::string target;           // the folder the file is, or goes, in (ending with '/')
  bool in_subfolder = false;    // target is the network's sub-folder
  std::string found_network;    // the network the top's record names
  // The top holds the file, but no record names its network (a warning).
  bool unrecorded_top = false;
  // kHold: the server has no receipt of it (its status is neither
  // kDeliveryHeld nor kDeliveryMissing): the receipt is sent again.
  bool reconfirm = false;
  // kHold and reconfirm: its record never got its arrival (the process
  // ended between the file's rename and its record's): it gets it now.
  bool stamp_arrival = false;
};

// The plan for the ordinary delivery `d` of the account of `network` in the
// content directory `dir` (not empty), from what `cache` knows of its
// records. Writes and logs nothing.
DeliveryPlan PlanDelivery(const DeliveryRecord& d, const std::string& network,
                          const std::string& dir, MetaCache& cache);

// True when `d` is held in its revision or a later one, at the top of `dir`
// or in the sub-folder of `network`: neither in the queue the console
// shows, nor among the files a cycle failed to fetch.
bool HeldInRevision(const DeliveryRecord& d, const std::string& network, const std::string& dir,
                    MetaCache& cache);

}  // namespace doz
