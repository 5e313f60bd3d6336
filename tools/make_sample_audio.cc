// make_sample_audio: writes small, valid MPEG-1 Layer III files of silence
// for the demo content network.
//   make_sample_audio [--seconds N] FILE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/sim/simulator.h"

int main(int argc, char** argv) {
  int seconds = 10;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--seconds") == 0) {
    seconds = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc || seconds < 1 || seconds > 3600) {
    std::fputs("usage: make_sample_audio [--seconds N (1-3600)] FILE...\n", stderr);
    return 2;
  }
  const std::string audio = doz::sim::MakeSampleAudio(seconds);
  for (int i = first; i < argc; ++i) {
    std::ofstream out(argv[i], std::ios::binary | std::ios::trunc);
    out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    if (!out) {
      std::fprintf(stderr, "make_sample_audio: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
