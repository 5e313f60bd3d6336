// Small helpers of the simulator: query values, time texts, sample audio and
// delivery defaults.
#include <cstring>

#include "base/format.h"
#include "platform/timeutil.h"
#include "tools/sim/simulator.h"

namespace doz::sim {
namespace {

// Value of one hexadecimal digit in either case, or -1, which PercentDecode takes as "no escape
// here".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each '%' followed by two hex digits into that byte, e.g. "a%2Fb" gives "a/b". A '%'
// without two hex digits after it, as in "%zz" or a trailing "%4", is kept as it stands, and '+'
// is not turned into a space.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

const char* EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kInbox: return "inbox";
    case Endpoint::kSystemInbox: return "system inbox";
    case Endpoint::kGetFile: return "getfile";
    case Endpoint::kConfirm: return "confirm";
    case Endpoint::kLogEvent: return "logevent";
    case Endpoint::kRegister: return "register";
    case Endpoint::kUnregister: return "unregister";
    case Endpoint::kOther: return "other";
  }
  return "other";
}

// Splits the query at '&' and returns the decoded value of the first part whose undecoded name
// equals key: for "a=1&b=%41" and key "b" this gives "A". A part with no '=' gives an empty value;
// nullopt means no part had the name.
std::optional<std::string> QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    size_t eq = part.find('=');
    std::string name = part.substr(0, eq);
    if (name == key) {
      return eq == std::string::npos ? std::string() : PercentDecode(part.substr(eq + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string LocalTimeText(int64_t t) {
  struct tm f {};
  if (!LocalTime(t, &f)) return "";
  return StrFormat("%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                   f.tm_hour, f.tm_min, f.tm_sec);
}

std::string MakeSampleAudio(int seconds) {
  // MPEG-1 Layer III, 128 kbit/s, 44,100 Hz, no padding, no CRC, mono:
  // 144 * 128000 / 44100 = 417 bytes per frame, 1152 samples per frame.
  // All-zero side information and main data decode as silence.
  constexpr unsigned char kHeader[4] = {0xFF, 0xFB, 0x90, 0xC4};
  constexpr size_t kFrameBytes = 417;
  if (seconds < 1) seconds = 1;
  // One frame more than the whole frames needed, so the audio lasts at least the given seconds: 2
  // seconds give 88200 / 1152 = 76, plus 1, so 77 frames of 32109 bytes in all.
  const size_t frames = static_cast<size_t>(seconds) * 44100 / 1152 + 1;
  std::string out(frames * kFrameBytes, '\0');
  for (size_t f = 0; f < frames; ++f) std::memcpy(&out[f * kFrameBytes], kHeader, 4);
  return out;
}

Delivery MakeDelivery(const std::string& fname, const std::string& content, int64_t now) {
  Delivery d;
  d.fname = fname;
  size_t dot = fname.rfind('.');
  // The title drops the last extension: "song.mp3" becomes "song", while "README" and ".hidden"
  // stay whole.
  d.title = dot == std::string::npos || dot == 0 ? fname : fname.substr(0, dot);
  d.size = std::to_string(content.size());
  d.secs.assign(1, '0');
  d.create = LocalTimeText(now - 3600);
  d.due = LocalTimeText(now);
  d.kill = LocalTimeText(now + 30 * 86400);
  d.revision.assign(1, '1');
  d.content = content;
  return d;
}

}  // namespace doz::sim
