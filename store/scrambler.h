// The scrambling of the store files (store_scrambler.cc), for the store's
// own files: store.h has the StoreScrambler everyone else uses. Only store/
// includes this.
#pragma once

#include <cstddef>

namespace doz {

// True when nulligate_encryption says the stores are written plain.
bool ScramblingOff();
// The table applied to every byte, whatever the setting says.
void Scramble(const unsigned char* in, unsigned char* out, size_t length);

}  // namespace doz
