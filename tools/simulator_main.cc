// contentsim: the content network simulator as a program, for the demo and
// for trying the client by hand. Serves on 127.0.0.1 until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/sim/simulator.h"

namespace {

// Printed to stdout for --help or -h, and to stderr, with exit status 2, when Parse refuses the
// arguments.
constexpr const char* kUsage =
    "usage: contentsim [--port N] [--content DIR] [--description FILE]\n"
    "                  [--account SERIAL]... [--unregistered SERIAL]...\n"
    "                  [--network NAME] [--network-id ID] [--inbox-freq MINUTES]\n"
    "                  [--report-freq MINUTES] [--no-token-check] [--quiet]\n"
    "                  [--fault ENDPOINT:SWITCH[,SWITCH...]]...\n"
    "                  [--ranges none|answer|refuse] [--delay-ms N]\n"
    "                  [--revoke FILE]...\n"
    "\n"
    "Plays a content network on 127.0.0.1. Every file of DIR is offered to every\n"
    "account (registered ones from --account, ones that still have to register\n"
    "from --unregistered), described by FILE (default DIR/deliveries.txt). A file\n"
    "that goes with another of DIR (an upgrade's FILE.manifest and\n"
    "FILE.manifest.sig from dozsign, or FILE.sig) is served but not listed.\n"
    "Prints the URL it listens on; stops on SIGINT or SIGTERM.\n"
    "\n"
    "--fault makes one endpoint (inbox, system, getfile, confirm, logevent,\n"
    "register, unregister) misbehave. Switches: status=N, nolength, zerolength,\n"
    "cut=BYTES, stall, rate=BYTES_PER_SECOND, html, refuse, pad=BYTES,\n"
    "header=NAME:VALUE (sent before Content-Length), times=N. For example\n"
    "--fault getfile:rate=1 drips every file at one byte per second.\n"
    "\n"
    "--ranges answer names each file's version (ETag) and answers Range requests\n"
    "(If-Range honoured); refuse names the version but always sends the whole\n"
    "file; none (the default) does neither. --delay-ms holds every request that\n"
    "long before answering it. --revoke FILE revokes that file name for every\n"
    "account (no expiration: the client's default applies).\n";

// Parse fills these. Empty network texts leave the NetworkSettings defaults in place, and the
// lists gather one entry per repeated flag.
struct Options {
  int port = 0;
  std::string content_dir, description, network_name, network_id;
  std::string inbox_freq, report_freq;
  std::vector<std::string> registered, unregistered, revoked;
  std::vector<std::pair<doz::sim::Endpoint, doz::sim::Fault>> faults;
  bool check_token = true;
  bool quiet = false;
  doz::sim::Ranges ranges = doz::sim::Ranges::kNone;
  long delay_ms = 0;
};

// Accepts only a whole decimal number from 0 to 65535; an empty text or trailing characters such
// as "80x" are refused.
bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

// Reads the number of a fault switch: a whole decimal number of at least zero, so "cut=" or
// "rate=-1" are refused.
bool ParseCount(const std::string& text, int64_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// "getfile:rate=1,times=2" into an endpoint and its fault.
bool ParseFault(const std::string& spec, std::pair<doz::sim::Endpoint, doz::sim::Fault>* out) {
  using doz::sim::Endpoint;
  // The endpoint name ends at the first colon; "system" here is the system inbox, although
  // EndpointName calls it "system inbox".
  const size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = spec.substr(0, colon);
  const std::pair<const char*, Endpoint> kEndpoints[] = {
      {"inbox", Endpoint::kInbox},       {"system", Endpoint::kSystemInbox},
      {"getfile", Endpoint::kGetFile},   {"confirm", Endpoint::kConfirm},
      {"logevent", Endpoint::kLogEvent}, {"register", Endpoint::kRegister},
      {"unregister", Endpoint::kUnregister}};
  bool known = false;
  for (const auto& [text, endpoint] : kEndpoints) {
    if (name == text) {
      out->first = endpoint;
      known = true;
    }
  }
  if (!known) return false;
  // Switches add to the Fault the caller passed in, so several switches of one spec combine into
  // one fault.
  doz::sim::Fault& f = out->second;
  std::string rest = spec.substr(colon + 1);
  // Walks the comma-separated switches. The loop also visits the empty item after a final comma,
  // or the single item of an empty list, so "getfile:" and "getfile:stall," fail through
  // ParseCount on an empty value.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(',', start);
    if (end == std::string::npos) end = rest.size();
    const std::string item = rest.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    int64_t n = 0;
    // Flag switches look only at the text before '=', so "stall=5" still just sets stall.
    if (key == "nolength") {
      f.omit_content_length = true;
    } else if (key == "zerolength") {
      f.declare_zero_length = true;
    } else if (key == "stall") {
      f.stall = true;
    } else if (key == "html") {
      f.html_error_page = true;
    } else if (key == "refuse") {
      f.refuse = true;
    } else if (key == "header" && !value.empty()) {
      // Everything after the first '=' is the header line, so "header=X-A:b=c" adds "X-A:b=c"
      // followed by CRLF; an empty value falls through and is refused.
      f.extra_headers += value + "\r\n";
    } else if (!ParseCount(value, &n)) {
      return false;
    } else if (key == "status") {
      f.status = static_cast<int>(n);
    } else if (key == "cut") {
      f.cut_after_bytes = n;
    } else if (key == "rate") {
      f.bytes_per_second = n;
    } else if (key == "pad") {
      f.pad_body_bytes = n;
    } else if (key == "times") {
      f.times = static_cast<int>(n);
    } else {
      return false;
    }
  }
  return true;
}

// Arguments may come in any order. --account, --unregistered, --fault and --revoke add one entry
// each time, the other valued flags keep the last value given, and any unknown argument makes the
// whole parse fail.
bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this flag's value and steps i past it; a flag at the end of the
    // list with no value fails.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--port") {
      if (!value(&v) || !ParsePort(v.c_str(), &o->port)) return false;
    } else if (arg == "--content") {
      if (!value(&o->content_dir)) return false;
    } else if (arg == "--description") {
      if (!value(&o->description)) return false;
    } else if (arg == "--account") {
      if (!value(&v)) return false;
      o->registered.push_back(v);
    } else if (arg == "--unregistered") {
      if (!value(&v)) return false;
      o->unregistered.push_back(v);
    } else if (arg == "--network") {
      if (!value(&o->network_name)) return false;
    } else if (arg == "--network-id") {
      if (!value(&o->network_id)) return false;
    } else if (arg == "--inbox-freq") {
      if (!value(&o->inbox_freq)) return false;
    } else if (arg == "--report-freq") {
      if (!value(&o->report_freq)) return false;
    } else if (arg == "--fault") {
      std::pair<doz::sim::Endpoint, doz::sim::Fault> fault;
      if (!value(&v) || !ParseFault(v, &fault)) return false;
      o->faults.push_back(fault);
    } else if (arg == "--ranges") {
      if (!value(&v)) return false;
      if (v == "none") {
        o->ranges = doz::sim::Ranges::kNone;
      } else if (v == "answer") {
        o->ranges = doz::sim::Ranges::kAnswer;
      } else if (v == "refuse") {
        o->ranges = doz::sim::Ranges::kRefuse;
      } else {
        return false;
      }
    } else if (arg == "--delay-ms") {
      if (!value(&v)) return false;
      char* end = nullptr;
      o->delay_ms = std::strtol(v.c_str(), &end, 10);
      // end == v.c_str() refuses an empty value; the delay must be 0 to 600000 ms, that is, at
      // most ten minutes.
      if (end == v.c_str() || *end != '\0' || o->delay_ms < 0 || o->delay_ms > 600'000) return false;
    } else if (arg == "--revoke") {
      if (!value(&v)) return false;
      o->revoked.push_back(v);
    } else if (arg == "--no-token-check") {
      o->check_token = false;
    } else if (arg == "--quiet") {
      o->quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --help is looked for before parsing, so it wins wherever it stands, even among arguments Parse
  // would refuse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options opt;
  if (!Parse(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Block the stop signals before any thread starts, so every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  doz::sim::Simulator sim;
  doz::sim::NetworkSettings net;
  if (!opt.network_name.empty()) net.name = opt.network_name;
  if (!opt.network_id.empty()) net.id = opt.network_id;
  if (!opt.inbox_freq.empty()) net.inbox_frequency = opt.inbox_freq;
  if (!opt.report_freq.empty()) net.report_frequency = opt.report_freq;
  sim.SetNetwork(net);
  sim.SetCheckToken(opt.check_token);
  for (const auto& [endpoint, fault] : opt.faults) sim.SetFault(endpoint, fault);
  sim.SetRanges(opt.ranges);
  sim.SetRequestDelayMs(opt.delay_ms);

  // Registered accounts come first, so the count printed after Start comes from the first
  // --account when there is one.
  std::vector<std::pair<std::string, bool>> accounts;
  for (const auto& s : opt.registered) accounts.emplace_back(s, true);
  for (const auto& s : opt.unregistered) accounts.emplace_back(s, false);
  for (const auto& [serial, registered] : accounts) {
    sim.AddAccount(serial, registered);
    std::string error;
    // Each account loads the same directory and description on its own; the first failure ends the
    // program with status 1 before it listens.
    if (!opt.content_dir.empty() &&
        !sim.LoadDeliveries(serial, opt.content_dir, opt.description, &error)) {
      std::fprintf(stderr, "contentsim: %s\n", error.c_str());
      return 1;
    }
    // Every revoked name goes to every account, with the expiration element left out so that, as
    // the usage text says, the client's default applies.
    for (const std::string& name : opt.revoked) {
      doz::sim::Revocation revocation;
      revocation.file_name = name;
      revocation.omit = {"expiration"};
      sim.AddRevocation(serial, revocation);
    }
  }

  // Unless --quiet is given, each answered request is printed with its path, query and status;
  // flushing shows the line at once when stdout is a pipe.
  if (!opt.quiet) {
    sim.SetRequestObserver([](const doz::sim::LoggedRequest& r) {
      std::printf("contentsim: GET %s%s%s -> %d\n", r.path.c_str(), r.query.empty() ? "" : "?",
                  r.query.c_str(), r.status);
      std::fflush(stdout);
    });
  }

  std::string error;
  if (!sim.Start(opt.port, &error)) {
    std::fprintf(stderr, "contentsim: cannot listen: %s\n", error.c_str());
    return 1;
  }
  // With no account there is nothing to count; otherwise every account was loaded from the same
  // files, so the first one's count stands for each.
  size_t files = accounts.empty() ? 0 : sim.Deliveries(accounts.front().first).size();
  // Chooses "account"/"accounts" and "delivery"/"deliveries" by count, e.g. "1 account, 3
  // deliveries each".
  std::printf("contentsim: listening on %s (%zu account%s, %zu deliver%s each)\n",
              sim.url().c_str(), accounts.size(), accounts.size() == 1 ? "" : "s", files,
              files == 1 ? "y" : "ies");
  std::fflush(stdout);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, which works because both stay blocked in every thread;
  // the simulator is then stopped before exit.
  sigwait(&stop_signals, &sig);
  sim.Stop();
  // Only SIGINT and SIGTERM are in the set, so anything but SIGINT is reported as SIGTERM.
  std::printf("contentsim: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
