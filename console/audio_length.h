// The playing-time estimate of audio files the content listing shows.
#pragma once

#include <cstdint>
#include <string>

namespace doz {

// Estimated playing time in whole seconds of the MPEG audio file at `path`
// of `size` bytes, from the bit rate of its first frame header; 0 when no
// estimate can be made.
int64_t EstimateAudioSeconds(const std::string& path, int64_t size);

}  // namespace doz
