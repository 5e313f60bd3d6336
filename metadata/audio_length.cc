#include "metadata/audio_length.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/env.h"

namespace doz {

namespace {

// kbit/s by bit-rate index, for MPEG-1 Layer I, II, III, MPEG-2/2.5 Layer I,
// and MPEG-2/2.5 Layers II and III.
constexpr int kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

bool IsFrameHeader(const unsigned char* b) {
  return b[0] == 0xFF && (b[1] & 0xE0) != 0 && ((b[1] >> 1) & 3) != 0 && (b[2] >> 4) != 15 &&
         ((b[1] >> 3) & 3) != 1;
}

int BitRateKbps(const unsigned char* b) {
  int version = (b[1] >> 3) & 3;  // 3: MPEG-1; 2: MPEG-2; 0: MPEG-2.5
  int layer = (b[1] >> 1) & 3;    // 3: Layer I, 2: Layer II, 1: Layer III
  int index = b[2] >> 4;
  int column;
  if (version == 3) {
    column = 3 - layer;  // I -> 0, II -> 1, III -> 2
  } else {
    column = layer == 3 ? 3 : 4;
  }
  return kBitRates[column][index];
}

}  // namespace

void AudioHeaderSearch::Add(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const int64_t start = seen_;  // the file offset of bytes[0]
  seen_ += static_cast<int64_t>(size);
  if (found() || size == 0) return;
  // The headers that start in the kept tail and end in this piece.
  unsigned char joint[6];
  std::memcpy(joint, tail_, tail_size_);
  const size_t joined = std::min<size_t>(size, 3);
  std::memcpy(joint + tail_size_, bytes, joined);
  for (size_t i = 0; i < tail_size_ && i + 3 < tail_size_ + joined; ++i) {
    if (IsFrameHeader(&joint[i])) {
      offset_ = start - static_cast<int64_t>(tail_size_ - i);
      rate_kbps_ = BitRateKbps(&joint[i]);
      return;
    }
  }
  // Every header starts with 0xFF: the bytes in between are skipped (a
  // file that is not MPEG audio is gone through without a look at each).
  const size_t windows = size >= 3 ? size - 3 : 0;  // headers that end in this piece
  for (size_t i = 0; i < windows; ++i) {
    const void* sync = std::memchr(bytes + i, 0xFF, windows - i);
    if (sync == nullptr) break;
    i = static_cast<size_t>(static_cast<const unsigned char*>(sync) - bytes);
    if (IsFrameHeader(bytes + i)) {
      offset_ = start + static_cast<int64_t>(i);
      rate_kbps_ = BitRateKbps(bytes + i);
      return;
    }
  }
  // Keep the last three bytes seen: they start headers the next piece ends.
  if (size >= 3) {
    std::memcpy(tail_, bytes + size - 3, 3);
    tail_size_ = 3;
  } else {
    const size_t all = tail_size_ + size;
    const size_t keep = std::min<size_t>(all, 3);
    std::memmove(tail_, joint + all - keep, keep);
    tail_size_ = keep;
  }
}

int64_t AudioHeaderSearch::Seconds(int64_t size) const {
  if (!found() || offset_ >= size || rate_kbps_ == 0) return 0;
  // Bits over bits per second; dividing first would lose up to 8 s.
  return (size - offset_) * 8 / (static_cast<int64_t>(rate_kbps_) * 1000);
}

int64_t EstimateAudioSeconds(const std::string& path, int64_t size) {
  std::unique_ptr<File> file;
  if (env().OpenFile(path, OpenMode::kRead, &file) != 0) return 0;
  // The header is nearly always at the start, so the first read is small
  // and later ones larger; the search stops at the first header, or once
  // every header that starts before `size` was looked at.
  constexpr size_t kFirstRead = 4096;
  constexpr size_t kLaterRead = 65536;
  std::vector<char> buf(kFirstRead);
  AudioHeaderSearch search;
  while (!search.found() && search.seen() < size + 3) {
    size_t got = 0;
    if (file->Read(buf.data(), buf.size(), &got) != 0 || got == 0) break;
    search.Add(buf.data(), got);
    buf.resize(kLaterRead);
  }
  return search.Seconds(size);
}

int64_t EstimateAudioSeconds(const std::string& path) {
  FileInfo info;
  if (env().Stat(path, &info) != 0 || info.is_dir) return 0;
  return EstimateAudioSeconds(path, info.size);
}

}  // namespace doz
