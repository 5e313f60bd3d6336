// Users on the C library's user and group databases (NSS), with the
// reentrant calls and a buffer that grows until the entry fits.
#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>

namespace doz {
namespace {

// Entries larger than this are taken for a broken database.
constexpr size_t kMaxEntryBytes = 1 << 20;
// Groups one user may be in, at most.
constexpr int kMaxGroups = 65536;

// Calls `lookup(buffer, size, &found)` (a getpwuid_r / getgrnam_r call)
// with a buffer doubled while the entry does not fit.
template <typename Lookup>
int WithBuffer(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (;;) {
    bool found = false;
    int rc = lookup(buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxEntryBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return rc;
    return found ? 0 : ENOENT;
  }
}

class PosixUsers : public Users {
 public:
  int PeerOwner(net::Socket s, uint32_t* uid) override { return net::PeerSocketOwner(s, uid); }

  int GroupId(const std::string& name, uint32_t* gid) override {
    if (name.empty() || name.find('\0') != std::string::npos) return ENOENT;
    return WithBuffer([&](char* buf, size_t size, bool* found) {
      group entry{};
      group* result = nullptr;
      int rc = ::getgrnam_r(name.c_str(), &entry, buf, size, &result);
      if (rc == 0 && result != nullptr) {
        *gid = result->gr_gid;
        *found = true;
      }
      return rc;
    });
  }

  int GroupsOf(uint32_t uid, std::vector<uint32_t>* gids) override {
    gids->clear();
    std::string name;
    gid_t primary = 0;
    int rc = WithBuffer([&](char* buf, size_t size, bool* found) {
      passwd entry{};
      passwd* result = nullptr;
      int r = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buf, size, &result);
      if (r == 0 && result != nullptr) {
        name = result->pw_name;
        primary = result->pw_gid;
        *found = true;
      }
      return r;
    });
    if (rc != 0) return rc;
    std::vector<gid_t> list(32);
    for (;;) {
      int n = static_cast<int>(list.size());
      if (::getgrouplist(name.c_str(), primary, list.data(), &n) >= 0) {
        list.resize(static_cast<size_t>(n));
        break;
      }
      // Too small: n now holds the number needed.
      if (n <= static_cast<int>(list.size()) || n > kMaxGroups) return EOVERFLOW;
      list.resize(static_cast<size_t>(n));
    }
    gids->assign(list.begin(), list.end());
    if (gids->empty()) gids->push_back(primary);
    return 0;
  }
};

std::atomic<Users*> g_users{nullptr};

}  // namespace

Users* Users::Default() {
  static PosixUsers* u = new PosixUsers;  // never destroyed: threads may use it at exit
  return u;
}

Users& users() {
  Users* u = g_users.load(std::memory_order_acquire);
  return u != nullptr ? *u : *Users::Default();
}

ScopedUsers::ScopedUsers(Users* u) : previous_(g_users.exchange(u)) {}
ScopedUsers::~ScopedUsers() { g_users.store(previous_); }

}  // namespace doz
