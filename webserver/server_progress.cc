#include "webserver/server_progress.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/guarded.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "settings/settings.h"

namespace doz {
namespace {

// show_trace is read again at most this often (a page makes several
// lines a second).
constexpr int64_t kRecheckMs = 1000;

Guarded<std::function<void(std::string_view)>> g_sink;
std::atomic<bool> g_trace_always{false};
std::atomic<bool> g_trace_setting{false};
constexpr int64_t kNotRead = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_trace_read_ms{kNotRead};

bool TraceShown() {
  if (g_trace_always.load()) return true;
  const int64_t now = env().MonotonicMs();
  const int64_t last = g_trace_read_ms.load();
  if (last == kNotRead || now < last || now - last >= kRecheckMs) {
    g_trace_setting.store(Settings().ReadInt("show_trace") != 0);
    g_trace_read_ms.store(now);
  }
  return g_trace_setting.load();
}

// Under the lock: a sink is never called once its scope has ended. True
// when a sink took the text.
bool ToSink(std::string_view text) {
  return g_sink.With([text](const std::function<void(std::string_view)>& sink) {
    if (!sink) return false;
    sink(text);
    return true;
  });
}

}  // namespace

void ServerProgress(std::string_view text) {
  if (!ToSink(text)) StdOut(text);
}

void ServerTrace(std::string_view text) {
  if (!ToSink(text) && TraceShown()) StdOut(text);
}

void ShowServerTraceAlways(bool always) { g_trace_always.store(always); }

ScopedServerProgressForTesting::ScopedServerProgressForTesting(
    std::function<void(std::string_view)> sink) {
  g_sink.Exchange(std::move(sink));
}

ScopedServerProgressForTesting::~ScopedServerProgressForTesting() { g_sink.Exchange(nullptr); }

}  // namespace doz
