#include "platform/thread.h"

#include <string>
#include <utility>

#include "platform/thread_name.h"

namespace doz {
namespace {

constexpr size_t kNameLimit = 15;  // the kernel's, without the terminating zero

std::thread Start(std::string_view name, std::function<void()> body) {
  return std::thread([name = std::string(name.substr(0, kNameLimit)), body = std::move(body)] {
    // Named by itself, so no race with the thread that started it; a
    // thread without its name works the same.
    NameThisThread(name);
    body();
  });
}

}  // namespace

Thread StartThread(std::string_view name, std::function<void()> body) {
  return Thread(Start(name, std::move(body)));
}

void StartDetachedThread(std::string_view name, std::function<void()> body) {
  Start(name, std::move(body)).detach();
}

}  // namespace doz
