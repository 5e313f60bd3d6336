// The playing-time estimate of audio files: taken once when a file arrives
// without a play length from its network, and by the content listing for
// files whose .meta file holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace doz {

// The search for the first MPEG frame header over bytes handed in piece by
// piece, as a download's body arrives, so the file need not be read again.
class AudioHeaderSearch {
 public:
  // The next `size` bytes of the file.
  void Add(const char* data, size_t size);
  // True once a header was found in the bytes so far.
  bool found() const { return offset_ >= 0; }
  // The bytes handed in so far.
  int64_t seen() const { return seen_; }
  // The estimate for a file of `size` bytes (as EstimateAudioSeconds), from
  // the bytes handed in; 0 when they held no header before `size`.
  int64_t Seconds(int64_t size) const;

 private:
  unsigned char tail_[3] = {};  // the last bytes: headers that start there end in the next piece
  size_t tail_size_ = 0;
  int64_t seen_ = 0;
  int64_t offset_ = -1;  // of the first header
  int rate_kbps_ = 0;    // its bit rate
};

// Estimated playing time in whole seconds of the MPEG audio file at `path`
// of `size` bytes, from the bit rate of its first frame header; 0 when no
// estimate can be made.
int64_t EstimateAudioSeconds(const std::string& path, int64_t size);
// The same for the file as it is now; 0 when it is missing.
int64_t EstimateAudioSeconds(const std::string& path);

}  // namespace doz
