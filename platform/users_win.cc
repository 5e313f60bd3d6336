// The local users of Windows, as the console's access rules ask of them.
// The owner of a loopback peer is not told here (net::PeerSocketOwner gives
// ENOTSUP): such a peer is a user unknown, and a change it asks for needs
// the console password.
#include <atomic>
#include <cerrno>

#include "platform/users.h"

namespace doz {
namespace {

class WindowsUsers : public Users {
 public:
  int PeerOwner(net::Socket s, uint32_t* uid) override { return net::PeerSocketOwner(s, uid); }
  int GroupId(const std::string&, uint32_t*) override { return ENOENT; }
  int GroupsOf(uint32_t, std::vector<uint32_t>*) override { return ENOENT; }
};

std::atomic<Users*> g_users{nullptr};

}  // namespace

Users* Users::Default() {
  static WindowsUsers* u = new WindowsUsers;  // never destroyed: threads may use it at exit
  return u;
}

Users& users() {
  Users* u = g_users.load(std::memory_order_acquire);
  return u != nullptr ? *u : *Users::Default();
}

ScopedUsers::ScopedUsers(Users* u) : previous_(g_users.exchange(u)) {}
ScopedUsers::~ScopedUsers() { g_users.store(previous_); }

}  // namespace doz
