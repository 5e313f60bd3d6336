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

constexpr const char* kUsage =
    "usage: contentsim [--port N] [--content DIR] [--description FILE]\n"
    "                  [--account SERIAL]... [--unregistered SERIAL]...\n"
    "                  [--network NAME] [--network-id ID] [--inbox-freq MINUTES]\n"
    "                  [--report-freq MINUTES] [--no-token-check] [--quiet]\n"
    "\n"
    "Plays a content network on 127.0.0.1. Every file of DIR is offered to every\n"
    "account (registered ones from --account, ones that still have to register\n"
    "from --unregistered), described by FILE (default DIR/deliveries.txt).\n"
    "Prints the URL it listens on; stops on SIGINT or SIGTERM.\n";

struct Options {
  int port = 0;
  std::string content_dir, description, network_name, network_id;
  std::string inbox_freq, report_freq;
  std::vector<std::string> registered, unregistered;
  bool check_token = true;
  bool quiet = false;
};

bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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

  std::vector<std::pair<std::string, bool>> accounts;
  for (const auto& s : opt.registered) accounts.emplace_back(s, true);
  for (const auto& s : opt.unregistered) accounts.emplace_back(s, false);
  for (const auto& [serial, registered] : accounts) {
    sim.AddAccount(serial, registered);
    std::string error;
    if (!opt.content_dir.empty() &&
        !sim.LoadDeliveries(serial, opt.content_dir, opt.description, &error)) {
      std::fprintf(stderr, "contentsim: %s\n", error.c_str());
      return 1;
    }
  }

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
  size_t files = accounts.empty() ? 0 : sim.Deliveries(accounts.front().first).size();
  std::printf("contentsim: listening on %s (%zu account%s, %zu deliver%s each)\n",
              sim.url().c_str(), accounts.size(), accounts.size() == 1 ? "" : "s", files,
              files == 1 ? "y" : "ies");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim.Stop();
  std::printf("contentsim: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
