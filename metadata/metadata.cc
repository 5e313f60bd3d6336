// The record format: the key table, the writer's text and the readers.
#include "metadata/metadata.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/number.h"

namespace doz {
namespace {

constexpr size_t kMetaValueChars = 255;

// 0x80 in each byte of `word` equal to the byte repeated in `repeated`, 0
// in the others (exact: no borrow runs from one byte into the next).
inline uint64_t BytesEqual(uint64_t word, uint64_t repeated) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = word ^ repeated;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Calls visit(key, value) for each line of a record that has a key, in
// order, until it returns false: lines end at CR or LF, the key is what
// comes before the line's first '=', and the value is cut where every
// reader cuts it. One pass over the text, eight bytes at a time: every
// record of a listing of thousands is read here.
template <typename Visit>
void ForEachMetaLine(std::string_view text, Visit visit) {
  constexpr size_t kNone = SIZE_MAX;
  size_t line = 0;  // where the line starts
  size_t eq = kNone;  // its first '='
  // At a CR, LF or '=' at `at`; false to stop.
  auto delimiter = [&](size_t at, char c) {
    if (c == '=') {
      if (eq == kNone) eq = at;
      return true;
    }
    bool go = true;
    if (eq != kNone && eq > line) {
      go = visit(text.substr(line, eq - line),
                 text.substr(eq + 1, std::min(at - eq - 1, kMetaValueChars)));
    }
    line = at + 1;
    eq = kNone;
    return go;
  };
  const char* p = text.data();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, p + i, sizeof word);
      uint64_t hits = BytesEqual(word, kOnes * '\r') | BytesEqual(word, kOnes * '\n') |
                      BytesEqual(word, kOnes * '=');
      for (; hits != 0; hits &= hits - 1) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(hits)) / 8;
        if (!delimiter(at, p[at])) return;
      }
    }
  }
  for (; i < text.size(); ++i) {
    const char c = p[i];
    if ((c == '\r' || c == '\n' || c == '=') && !delimiter(i, c)) return;
  }
  if (line < text.size()) delimiter(text.size(), '\n');
}

// The keys by the length of their names: at most kPerLength keys share a
// length, so a key is found with a compare or two.
constexpr size_t kLongestKey =
    std::max_element(std::begin(kRecordKeyNames), std::end(kRecordKeyNames),
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size();
constexpr size_t kPerLength = 4;
constexpr auto kKeysByLength = [] {
  std::array<std::array<int8_t, kPerLength>, kLongestKey + 1> table{};
  for (auto& row : table) row.fill(-1);
  for (size_t i = 0; i < kRecordKeyCount; ++i) {
    auto& row = table[kRecordKeyNames[i].size()];
    size_t at = 0;
    while (row[at] >= 0) ++at;  // a fifth key of one length fails the build here
    row[at] = static_cast<int8_t>(i);
  }
  return table;
}();

constexpr std::optional<RecordKey> FindKey(std::string_view name) {
  if (name.empty() || name.size() > kLongestKey) return std::nullopt;
  for (const int8_t i : kKeysByLength[name.size()]) {
    if (i < 0) break;
    const std::string_view key = kRecordKeyNames[static_cast<size_t>(i)];
    if (key[0] == name[0] && key == name) return static_cast<RecordKey>(i);
  }
  return std::nullopt;
}
static_assert([] {
  for (size_t i = 0; i < kRecordKeyCount; ++i) {
    if (FindKey(kRecordKeyNames[i]) != static_cast<RecordKey>(i)) return false;
  }
  return !FindKey("size") && !FindKey("titles") && !FindKey("");
}(), "the key table finds each key at its place");

constexpr bool kRequired[] = {
#define DOZ_RECORD_REQUIRED(key, kind, required) required,
    DOZ_RECORD_KEYS(DOZ_RECORD_REQUIRED)
#undef DOZ_RECORD_REQUIRED
};

// A value is one line: anything from its first line end on is dropped, so a
// text from a server cannot add lines to the file; and it is cut where the
// reader cuts it, so a long one cannot push the keys after it out of the
// part of the file that is read.
std::string OneLine(std::string_view value) {
  return CutTo(std::string(value.substr(0, value.find_first_of("\r\n"))), kMetaValueChars);
}

std::optional<std::string> ReadResult(int rc, std::string text, int* error) {
  const bool missing = rc == ENOENT || rc == ENOTDIR;
  if (error != nullptr) *error = missing ? 0 : rc;
  if (missing) return std::nullopt;
  if (rc != 0) text.clear();
  return text;
}

}  // namespace

std::optional<RecordKey> RecordKeyOf(std::string_view name) { return FindKey(name); }

std::optional<std::string>& MetaRecord::operator[](RecordKey key) {
  switch (key) {
#define DOZ_RECORD_CASE(key, kind, required) \
  case RecordKey::key:                       \
    return key;
    DOZ_RECORD_KEYS(DOZ_RECORD_CASE)
#undef DOZ_RECORD_CASE
  }
  return filename;  // not reached: every key has its case
}

const std::optional<std::string>& MetaRecord::operator[](RecordKey key) const {
  return const_cast<MetaRecord&>(*this)[key];
}

std::optional<std::string> RecordText(const MetaRecord& values, const RecordValues* old) {
  std::string text;
  for (size_t i = 0; i < kRecordKeyCount; ++i) {
    const auto key = static_cast<RecordKey>(i);
    std::string_view value;
    if (values[key]) {
      value = *values[key];
    } else if (old != nullptr) {
      value = old->Text(key);
    } else if (kRequired[i]) {
      return std::nullopt;
    }
    text.append(kRecordKeyNames[i]).append("=").append(OneLine(value)).append("\r\n");
  }
  return text;
}

MetaRecord RecordValuesIn(std::string_view text) {
  RecordValues record;
  record.SetText(text);
  MetaRecord values;
  for (size_t i = 0; i < kRecordKeyCount; ++i) {
    const auto key = static_cast<RecordKey>(i);
    values[key].emplace(record.Text(key));
  }
  return values;
}

int64_t MetaNumber(std::string_view text) { return LeadingInt64(text); }

std::string MetaSecondsText(float secs) {
  return secs > 0 ? DecimalText(static_cast<double>(secs)) : std::string();
}

void RecordValues::SetText(std::string_view text) {
  text_.assign(text.substr(0, kReadBytes));
  Split();
}

void RecordValues::Split() {
  spans_.fill(Span());
  size_t missing = spans_.size();
  // The first line with a key gives its value, as MetaValuesIn reads it.
  ForEachMetaLine(text_, [&](std::string_view key, std::string_view value) {
    if (const std::optional<RecordKey> k = FindKey(key)) {
      Span& span = spans_[static_cast<size_t>(*k)];
      if (span.size == kAbsent) {
        span = {static_cast<uint16_t>(value.data() - text_.data()),
                static_cast<uint16_t>(value.size())};
        --missing;
      }
    }
    return missing > 0;
  });
}

std::optional<std::string_view> RecordValues::Value(RecordKey key) const {
  const Span span = spans_[static_cast<size_t>(key)];
  if (span.size == kAbsent) return std::nullopt;
  return std::string_view(text_).substr(span.at, span.size);
}

std::optional<int64_t> RecordValues::KillDate() const {
  const std::optional<std::string_view> value = Value(RecordKey::killdate);
  if (!value) return std::nullopt;
  const size_t end = static_cast<size_t>(value->data() - text_.data()) + value->size();
  if (end >= text_.size() || (text_[end] != '\r' && text_[end] != '\n')) return std::nullopt;
  return ParseStrictInt64(*value);
}

std::optional<std::string_view> RecordValues::Value(std::string_view key) const {
  if (const std::optional<RecordKey> k = FindKey(key)) return Value(*k);
  std::optional<std::string_view> value;  // a key no record is written with
  ForEachMetaLine(text_, [&](std::string_view k, std::string_view v) {
    if (k == key) value = v;
    return !value;
  });
  return value;
}

std::optional<std::string> ReadMetaText(const std::string& meta_path, int* error) {
  std::string text;
  const int rc = ReadWholeFile(meta_path, &text, RecordValues::kReadBytes);
  return ReadResult(rc, std::move(text), error);
}

std::optional<std::string> ReadMetaText(DirReader& meta_dir, const std::string& meta_name,
                                        int* error) {
  std::string text;
  const int rc = meta_dir.ReadFile(meta_name, &text, RecordValues::kReadBytes);
  return ReadResult(rc, std::move(text), error);
}

void MetaViewsIn(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  size_t missing = std::min(keys.size(), values.size());
  // The first line with a key gives its value.
  ForEachMetaLine(text, [&](std::string_view key, std::string_view value) {
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
      if (!values[i] && keys[i] == key) {
        values[i] = value;
        --missing;
      }
    }
    return missing > 0;
  });
}

std::vector<std::optional<std::string>> MetaValuesIn(std::string_view text,
                                                     std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string_view>> views(keys.size());
  MetaViewsIn(text, keys, views);
  std::vector<std::optional<std::string>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (views[i]) values[i].emplace(*views[i]);
  }
  return values;
}

std::optional<std::string> MetaValueIn(std::string_view text, std::string_view key) {
  return std::move(MetaValuesIn(text, std::span<const std::string_view>(&key, 1))[0]);
}

}  // namespace doz
