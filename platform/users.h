// The user and group databases, and the owner of the other end of a local
// connection: what the console's access rules ask of the system about
// local users. Tests put a fake in place of the real one (ScopedUsers).
//
// Errors are errno values: 0 is success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace doz {

class Users {
 public:
  virtual ~Users() = default;
  // The real databases and the kernel's socket diagnostics.
  static Users* Default();

  // The user id owning the socket at the other end of the connection `s`
  // (net::PeerSocketOwner).
  [[nodiscard]] virtual int PeerOwner(net::Socket s, uint32_t* uid) = 0;
  // The id of the group named `name`; ENOENT when there is none.
  [[nodiscard]] virtual int GroupId(const std::string& name, uint32_t* gid) = 0;
  // Every group user `uid` belongs to: its primary group and the groups
  // that list it as a member. ENOENT for a user the database does not know.
  [[nodiscard]] virtual int GroupsOf(uint32_t uid, std::vector<uint32_t>* gids) = 0;
};

// The Users in use: Users::Default() unless a test installed another.
Users& users();

// Installs `u` for the lifetime of this object (tests only).
class ScopedUsers {
 public:
  explicit ScopedUsers(Users* u);
  ~ScopedUsers();
  ScopedUsers(const ScopedUsers&) = delete;
  ScopedUsers& operator=(const ScopedUsers&) = delete;

 private:
  Users* previous_;
};

}  // namespace doz
