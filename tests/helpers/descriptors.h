// A process starved of file descriptors, for the tests of what the client
// does when it runs out of them.
#pragma once

#include <sys/resource.h>

namespace doz::testing {

// Under the sanitizers a virtual call is checked by testing its object's
// memory through a pipe, which a process that may open no descriptor cannot
// make: there the check itself fails, whatever the program does. The tests
// that starve a process of descriptors run in the optimised build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif
inline constexpr char kSanitizedSkip[] =
    "the sanitizers' own checks need descriptors a starved process does not have";

// Keeps every descriptor the process holds and lets it open no other, for
// the life of the object: the soft limit of open files is lowered to the
// lowest free descriptor (and put back after).
class NoMoreDescriptors {
 public:
  NoMoreDescriptors();
  ~NoMoreDescriptors();
  NoMoreDescriptors(const NoMoreDescriptors&) = delete;
  NoMoreDescriptors& operator=(const NoMoreDescriptors&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

}  // namespace doz::testing
