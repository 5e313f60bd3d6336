// Date and time conversions shared by the inbox, confirmation and console
// code, the console's small text helpers, and the playing-time estimate of
// audio files.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <ctime>
#include <vector>

#include "base/number.h"
#include "platform/env.h"
#include "base/format.h"
#include "platform/socket_send.h"
#include "platform/timeutil.h"
#include "serverclient/serverclient.h"

namespace doz {

int64_t CurrentTime() { return env().NowSeconds(); }

int64_t ParseDateTime(const char* text, DateOrder order) {
  if (text == nullptr) return 0;
  // "%d-%d-%d %d:%d:%d": each number may have blanks before it; the
  // separators must follow the number directly (the blank matches any
  // amount of white space). Fields after the first mismatch stay 0.
  int fields[6] = {0, 0, 0, 0, 0, 0};
  static const char kSeparators[6] = {'-', '-', ' ', ':', ':', '\0'};
  std::string_view p = text;
  int read = 0;
  for (int i = 0; i < 6; ++i) {
    size_t used = 0;
    std::optional<int32_t> field = ParseLeadingInt32(p, &used);
    if (!field) break;
    fields[i] = *field;
    p.remove_prefix(used);
    ++read;
    char sep = kSeparators[i];
    if (sep == ' ') continue;  // the next number skips white space itself
    if (sep == '\0' || p.empty() || p.front() != sep) break;
    p.remove_prefix(1);
  }
  if (read == 0) return 0;
  int year, month, day;
  if (order == DateOrder::kMonthFirst) {
    month = fields[0], day = fields[1], year = fields[2];
  } else {
    year = fields[0], month = fields[1], day = fields[2];
  }
  if (year < INT_MIN + 1900 || month == INT_MIN) return 0;
  struct tm tm_fields {};
  tm_fields.tm_year = year - 1900;
  tm_fields.tm_mon = month - 1;
  tm_fields.tm_mday = day;
  tm_fields.tm_hour = fields[3];
  tm_fields.tm_min = fields[4];
  tm_fields.tm_sec = fields[5];
  int64_t t = MakeLocalTime(tm_fields);
  return t == -1 ? 0 : t;
}

bool FormatUtcStamp(char* buffer, size_t buffer_size, int64_t t) {
  if (buffer == nullptr || buffer_size <= 19) return false;
  std::fill(buffer, buffer + buffer_size, '\0');
  std::string stamp = FormatUtcStamp(t);
  if (stamp.empty()) return false;
  std::copy(stamp.begin(), stamp.end(), buffer);
  return true;
}

std::string FormatUtcStamp(int64_t t) {
  struct tm utc {};
  if (!UtcTime(t, &utc)) return "";
  return StrFormat("%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                   utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string FormatLocalDateTime(int64_t t) {
  struct tm local {};
  if (!LocalTime(t, &local)) return "";
  return StrFormat("%02d-%02d-%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                   local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

long SendLocalDateTime(int socket, int64_t t) {
  std::string text = FormatLocalDateTime(t);
  if (text.empty()) return -1;
  return SocketSend(socket, text);
}

long SendFormatted(int socket, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = StrFormatV(fmt, args);
  va_end(args);
  return SocketSend(socket, CutTo(std::move(text), 1023));
}

bool GetQueryValue(std::string_view text, std::string_view key, std::string* out,
                   size_t buffer_size) {
  size_t at = text.find(key);
  if (at == std::string_view::npos || key.empty()) return false;
  std::string_view rest = text.substr(at + key.size());
  rest = rest.substr(0, rest.find('&'));
  out->assign(rest.substr(0, buffer_size == 0 ? 0 : buffer_size - 1));
  return true;
}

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
    for (size_t i = 0; i < windows; ++i) {
      int64_t offset = base + static_cast<int64_t>(i);
      if (offset >= size) return 0;
      if (IsFrameHeader(&buf[i])) {
        int64_t rate = static_cast<int64_t>(BitRateKbps(&buf[i])) * 1000;
        if (rate == 0) return 0;
        // Bits over bits per second; dividing first would lose up to 8 s.
        return (size - offset) * 8 / rate;
      }
    }
    if (got == 0) return 0;  // end of file
    // Keep the last three bytes; they start windows that need the next read.
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(windows),
              buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
    base += static_cast<int64_t>(windows);
    have -= windows;
  }
}

}  // namespace doz
