#include "webserver/server_progress.h"

#include <mutex>

#include "platform/std_streams.h"

namespace doz {
namespace {

std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;  // guarded by g_sink_mutex

}  // namespace

void ServerProgress(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) {
    g_sink(text);
  } else {
    StdOut(text);
  }
}

ScopedServerProgressForTesting::ScopedServerProgressForTesting(
    std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

ScopedServerProgressForTesting::~ScopedServerProgressForTesting() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = nullptr;
}

}  // namespace doz
