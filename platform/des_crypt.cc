// The traditional DES crypt(3), written from the DES standard's tables.
// Bits are numbered as the standard numbers them: 1 is the most
// significant bit of a block.
#include "platform/des_crypt.h"

#include <array>
#include <cstdint>

namespace doz {
namespace {

// A character's position here is its 6-bit value, both for reading salt characters and for writing
// the output.
constexpr std::string_view kAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Permute takes these 56 one-based positions from the 64-bit key block; the result is split into
// two 28-bit halves.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks 48 of the 56 bits of the joined, rotated halves for each round's subkey.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// How many places both halves rotate left before each of the 16 rounds; the rotations accumulate
// from round to round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Applied only while building SpTables, never once per round.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Applied once, after all 25 encryptions.
constexpr uint8_t kFp[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31,
                             38, 6,  46, 14, 54, 22, 62, 30, 37, 5,  45, 13, 53, 21, 61, 29,
                             36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11, 51, 19, 59, 27,
                             34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};

// Eight boxes of 64 four-bit values each, read at row * 16 + column as SpTables computes them.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The bits `table` names of the `in_bits`-bit value `in`, first named first.
template <size_t N>
uint64_t Permute(uint64_t in, int in_bits, const uint8_t (&table)[N]) {
  uint64_t out = 0;
  // Table entry b picks bit in_bits - b counting from 0 at the least significant. With in_bits 64,
  // entry 1 is bit 63 and entry 64 is bit 0. The first entry ends up as the output's most
  // significant bit.
  for (uint8_t bit : table) out = (out << 1) | ((in >> (in_bits - bit)) & 1);
  return out;
}

// Each S-box's 4 output bits for each 6-bit input, already put through P.
struct SpTables {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  SpTables() {
    for (int box = 0; box < 8; ++box) {
      for (int in = 0; in < 64; ++in) {
        // The row comes from the outer bits of the 6-bit input and the column from the middle
        // four: in = 33 (100001) gives row 3, column 0.
        const int row = ((in >> 4) & 2) | (in & 1);
        const int column = (in >> 1) & 15;
        // Box 0's nibble goes at the top (shift 28) and box 7's at the bottom. Because P only
        // moves bits, each box's permuted output can be ORed with the others' later.
        const uint32_t placed = static_cast<uint32_t>(kS[box][row * 16 + column])
                                << (28 - 4 * box);
        sp[box][in] = static_cast<uint32_t>(Permute(placed, 32, kP));
      }
    }
  }
};

// Built once, on first use, under C++'s thread-safe static initialization.
const SpTables& Sp() {
  static const SpTables tables;
  return tables;
}

// The 48-bit expansion of the 32-bit half `r`: eight 6-bit groups, group j
// holding bits 4j to 4j+5 of r (bit 0 being bit 32, bit 33 bit 1).
uint64_t Expand(uint32_t r) {
  // x has 34 bits: bit 33 is r's lowest bit, bits 32 to 1 are r, and bit 0 is r's top bit. This
  // wraps each end of r around to the other.
  const uint64_t x = (static_cast<uint64_t>(r & 1) << 33) | (static_cast<uint64_t>(r) << 1) |
                     (r >> 31);
  uint64_t e = 0;
  // Group j is x's bits 33 - 4j down to 28 - 4j, with group 0 placed most significant in the
  // 48-bit result.
  for (int j = 0; j < 8; ++j) e = (e << 6) | ((x >> (28 - 4 * j)) & 63);
  return e;
}

// -1 for any character outside kAlphabet, which makes the salt invalid.
int SaltValue(char c) {
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string TraditionalDesCrypt(std::string_view key, std::string_view salt) {
  // Salt characters beyond the second are ignored.
  if (salt.size() < 2) return "";
  const int s0 = SaltValue(salt[0]);
  const int s1 = SaltValue(salt[1]);
  if (s0 < 0 || s1 < 0) return "";
  // Salt bit k swaps bits k and k + 24 of the expansion (bit 0 first);
  // as a mask on the expansion's lower half, bit k is value bit 23 - k.
  const uint32_t salt_bits = static_cast<uint32_t>(s0) | (static_cast<uint32_t>(s1) << 6);
  uint64_t salt_mask = 0;
  for (int k = 0; k < 12; ++k) {
    // With salt "/.", s0 is 1 and s1 is 0, so only bit 23 of the mask is set.
    if ((salt_bits >> k) & 1) salt_mask |= uint64_t{1} << (23 - k);
  }

  uint64_t key_block = 0;
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t c = i < key.size() ? static_cast<uint8_t>(key[i]) : 0;
    // Each key byte is moved up one place and cut to 8 bits. Its top bit is dropped, its 7 low
    // bits fill the byte's top, and missing bytes are zero.
    key_block = (key_block << 8) | static_cast<uint8_t>(c << 1);
  }
  const uint64_t cd = Permute(key_block, 64, kPc1);
  // c is the top 28 of the 56 permuted bits and d the bottom 28.
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  std::array<uint64_t, 16> subkeys{};
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    // The subkeys are made once and reused by all 25 passes.
    subkeys[round] = Permute((static_cast<uint64_t>(c) << 28) | d, 56, kPc2);
  }

  const auto& sp = Sp().sp;
  // The initial permutation of the zero block is zero; each encryption's
  // final permutation is undone by the next one's initial permutation, so
  // only the last one is applied.
  uint32_t l = 0;
  uint32_t r = 0;
  for (int pass = 0; pass < 25; ++pass) {
    for (int round = 0; round < 16; ++round) {
      uint64_t e = Expand(r);
      // Where a mask bit k is set and bits k and k + 24 differ, both are flipped by the next line,
      // which exchanges them. Where they are equal, nothing changes.
      const uint64_t swap = ((e >> 24) ^ e) & salt_mask;
      e ^= swap | (swap << 24);
      // The subkey is mixed in after the salt exchange.
      e ^= subkeys[round];
      uint32_t f = 0;
      // Box b reads the 6 bits starting at bit 47 - 6b, so box 0 takes the expansion's top six.
      for (int box = 0; box < 8; ++box) f |= sp[box][(e >> (42 - 6 * box)) & 63];
      const uint32_t next = l ^ f;
      l = r;
      // One Feistel round: the new right half is the old left XOR f, and the old right becomes the
      // left.
      r = next;
    }
    // Undoes the last round's exchange, as DES leaves it out. The swapped pair is also exactly the
    // next pass's input.
    std::swap(l, r);
  }
  const uint64_t out = Permute((static_cast<uint64_t>(l) << 32) | r, 64, kFp);

  std::string text;
  text.reserve(13);
  // The salt is copied as given, ahead of the 11 hash characters.
  text += salt[0];
  text += salt[1];
  for (int i = 0; i < 11; ++i) {
    const int shift = 58 - 6 * i;
    // 11 characters of 6 bits cover 66 bits: i = 0 takes the top six bits, and i = 10 (shift -2)
    // takes the low 4 bits followed by two zeros.
    const uint64_t six = shift >= 0 ? (out >> shift) & 63 : (out << -shift) & 63;
    text += kAlphabet[six];
  }
  return text;
}

}  // namespace doz
