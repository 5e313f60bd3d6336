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

int64_t EstimateAudioSeconds(const std::string& path, int64_t size) {
  std::unique_ptr<File> file;
  if (env().OpenFile(path, OpenMode::kRead, &file) != 0) return 0;
  // The window slides over a buffer refilled in reads; the last three bytes
  // of one fill are kept so a header may span two reads. The header is
  // nearly always at the start, so the first read is small and the buffer
  // grows to its full size only when the first fill held no header.
  constexpr size_t kFirstRead = 4096;
  constexpr size_t kLaterRead = 65536;
  std::vector<unsigned char> buf(kFirstRead + 3);
  size_t have = 0;     // bytes in buf
  int64_t base = 0;    // file offset of buf[0]
  for (;;) {
    if (base > 0 && buf.size() < kLaterRead + 3) buf.resize(kLaterRead + 3);
    size_t got = 0;
    if (file->Read(buf.data() + have, buf.size() - have, &got) != 0) got = 0;
    have += got;
    if (have < 4) return 0;  // a file shorter than one header, or its end
    size_t windows = have - 3;  // windows that fit in the buffer
    // Every header starts with 0xFF: the windows in between are skipped
    // (a file that is not MPEG audio is read through without a look at
    // each byte).
    for (size_t i = 0; i < windows; ++i) {
      const void* sync = std::memchr(&buf[i], 0xFF, windows - i);
      if (sync == nullptr) break;
      i = static_cast<size_t>(static_cast<const unsigned char*>(sync) - buf.data());
      int64_t offset = base + static_cast<int64_t>(i);
      if (offset >= size) return 0;
      if (IsFrameHeader(&buf[i])) {
        int64_t rate = static_cast<int64_t>(BitRateKbps(&buf[i])) * 1000;
        if (rate == 0) return 0;
        // Bits over bits per second; dividing first would lose up to 8 s.
        return (size - offset) * 8 / rate;
      }
    }
    if (got == 0 || base + static_cast<int64_t>(windows) >= size) return 0;  // end of file or size
    // Keep the last three bytes; they start windows that need the next read.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(windows),
              buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
    base += static_cast<int64_t>(windows);
    have -= windows;
  }
}

int64_t EstimateAudioSeconds(const std::string& path) {
  FileInfo info;
  if (env().Stat(path, &info) != 0 || info.is_dir) return 0;
  return EstimateAudioSeconds(path, info.size);
}

}  // namespace doz
