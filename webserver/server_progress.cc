#include "webserver/server_progress.h"

#include "base/guarded.h"
#include "platform/std_streams.h"

namespace doz {
namespace {

Guarded<std::function<void(std::string_view)>> g_sink;

}  // namespace

void ServerProgress(std::string_view text) {
  // Under the lock: a sink is never called once its scope has ended.
  g_sink.With([text](const std::function<void(std::string_view)>& sink) {
    if (sink) {
      sink(text);
    } else {
      StdOut(text);
    }
  });
}

ScopedServerProgressForTesting::ScopedServerProgressForTesting(
    std::function<void(std::string_view)> sink) {
  g_sink.Exchange(std::move(sink));
}

ScopedServerProgressForTesting::~ScopedServerProgressForTesting() { g_sink.Exchange(nullptr); }

}  // namespace doz
