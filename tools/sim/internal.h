// What the simulator's source files share; not part of its interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/simulator.h"

namespace doz::sim::internal {

// Builds one delivery per regular file of `dir` from the description file
// (see Simulator::LoadDeliveries). `now` anchors relative times.
bool DeliveriesFromDirectory(const std::string& dir, const std::string& description, int64_t now,
                             std::vector<Delivery>* out, std::string* error);

// Reply bodies in the layouts the client reads.
std::string InboxXml(const std::vector<Delivery>& deliveries,
                     const std::vector<Revocation>& revocations);
std::string SystemInboxXml(const NetworkSettings& settings, const std::string& self_host);
std::string ErrorXml(int type, const std::string& msg);
std::string ErrorXml(const std::string& type_text, const std::string& msg);
std::string ResultXml(const std::string& root, const std::string& serial);
std::string HtmlErrorPage(int status);
const char* ReasonPhrase(int status);

}  // namespace doz::sim::internal
