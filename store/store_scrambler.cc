// The StoreScrambler: the table the store files are scrambled with, and
// the nulligate_encryption setting that turns scrambling off.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "store/scrambler.h"
#include "store/store.h"

namespace doz {
namespace {

// The scrambling table: 256 32-bit words, made afresh on every call from the
// project's own constants (a xorshift32 sequence from a fixed seed). Only the
// low eight bits of each word are used; none of them is zero, so with
// scrambling on every byte of a store differs from the plain document.
//
// NEVER CHANGE these constants: a store written with one table can be read
// only with the same table. tests/store_test.cc pins the resulting key.
using ScrambleTable = std::array<uint32_t, 256>;

void BuildScrambleTable(ScrambleTable* table) {
  uint32_t x = 0x6D0A57E3u;
  for (size_t i = 0; i < table->size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint32_t word = x + 0x9E3779B9u * static_cast<uint32_t>(i);
    if ((word & 0xFFu) == 0) word |= 0xA5u;
    (*table)[i] = word;
  }
}

}  // namespace

bool ScramblingOff() {
  return Settings().ReadText("nulligate_encryption", 62) == "true";
}

// The table applied to every byte, whatever the setting says.
void Scramble(const unsigned char* in, unsigned char* out, size_t length) {
  ScrambleTable table;
  BuildScrambleTable(&table);
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<unsigned char>(in[i] ^ (table[i % table.size()] & 0xFFu));
  }
}

void StoreScrambler(const void* source, void* target, size_t length) {
  if (length == 0) return;
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(target);
  if (ScramblingOff()) {
    if (in != out) std::memmove(out, in, length);
    return;
  }
  Scramble(in, out, length);
}

std::string StoreScrambler(std::string_view source) {
  std::string target(source.size(), '\0');
  StoreScrambler(source.data(), target.data(), source.size());
  return target;
}

}  // namespace doz
