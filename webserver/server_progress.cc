#include "base/mutex.h"
#include "webserver/server_progress.h"


#include "platform/std_streams.h"

namespace doz {
namespace {

Mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink GUARDED_BY(g_sink_mutex);

}  // namespace

void ServerProgress(std::string_view text) {
  MutexLock lock(g_sink_mutex);
  if (g_sink) {
    g_sink(text);
  } else {
    StdOut(text);
  }
}

ScopedServerProgressForTesting::ScopedServerProgressForTesting(
    std::function<void(std::string_view)> sink) {
  MutexLock lock(g_sink_mutex);
  g_sink = std::move(sink);
}

ScopedServerProgressForTesting::~ScopedServerProgressForTesting() {
  MutexLock lock(g_sink_mutex);
  g_sink = nullptr;
}

}  // namespace doz
