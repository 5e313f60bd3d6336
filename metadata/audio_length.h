// The playing-time estimate of audio files: taken once when a file arrives
// without a play length from its network, and by the content listing for
// files whose .meta file holds none.
#pragma once

#include <cstdint>
#include <string>

namespace doz {

// Estimated playing time in whole seconds of the MPEG audio file at `path`
// of `size` bytes, from the bit rate of its first frame header; 0 when no
// estimate can be made.
int64_t EstimateAudioSeconds(const std::string& path, int64_t size);
// The same for the file as it is now; 0 when it is missing.
int64_t EstimateAudioSeconds(const std::string& path);

}  // namespace doz
