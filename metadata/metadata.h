// The record format: the .meta file kept beside every delivered content
// file, its one writer and its readers. Where records lie is
// metadata/content_folder.h; what one account cycle has read of them is
// metadata/meta_cache.h; the rules that write them for a delivery, and take
// content off air, are metadata/content_upkeep.h.
//
// DESIGN
//
// A record is CR LF lines "key=value", one per key of DOZ_RECORD_KEYS, in
// its order. Every value is one line of at most 255 characters (a value
// from a server loses everything from its first line end on, so it cannot
// add lines). A record is read from its first 2,048 bytes: a value is that
// of the first line that starts with its key and "=", up to the line end;
// a NUL byte is a byte like any other. Records written before a key
// existed lack its line; readers see its value as absent (the typed
// accessors as empty or 0).
//
// DOZ_RECORD_KEYS is the one list of the keys. From it come:
//   - RecordKey and kRecordKeyNames, the reader's key table (RecordKeyOf);
//   - MetaRecord, the values a write gives, one member per key;
//   - the write order, and the keys a new record cannot do without
//     (RecordText);
//   - the typed accessors of a read record (RecordValues: revision(),
//     network(), ...), so that no caller names a key by its text.
// Adding a key is one line in the list, plus its use.
//
// Only the inbox thread writes records; the console reads them without a
// lock, so every write replaces the file atomically (meta_cache.h) and a
// reader sees either the old or the new file, never a half-written one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/content_folder.h"
#include "platform/env.h"

namespace doz {

// X(key, kind, required), in the order a record is written. `kind`: Text
// (the value as written) or Number (its leading decimal digits, 0 when
// none). `required`: a new record is not written without it.
#define DOZ_RECORD_KEYS(X)                                                                 \
  X(filename, Text, true)      /* the content file's name */                               \
  X(isci, Text, false)         /* the network's ISCI code */                               \
  X(duedate, Number, true)     /* seconds since 1970; 0: none given */                     \
  X(killdate, Number, true)    /* seconds since 1970; off air a day after */               \
  X(revision, Number, true)    /* the revision of the file held */                         \
  X(status, Number, true)      /* the server's receipt state when first recorded */        \
  X(downloaded, Number, false) /* when the file arrived (seconds); empty until then */     \
  X(network, Text, false)      /* the network whose copy the file is */                    \
  X(secs, Text, false)         /* play length in seconds, a decimal fraction; empty: unknown */ \
  X(title, Text, false)        /* the title the network gave */

enum class RecordKey : uint8_t {
#define DOZ_RECORD_ENUM(key, kind, required) key,
  DOZ_RECORD_KEYS(DOZ_RECORD_ENUM)
#undef DOZ_RECORD_ENUM
};

inline constexpr std::string_view kRecordKeyNames[] = {
#define DOZ_RECORD_NAME(key, kind, required) #key,
    DOZ_RECORD_KEYS(DOZ_RECORD_NAME)
#undef DOZ_RECORD_NAME
};
inline constexpr size_t kRecordKeyCount = std::size(kRecordKeyNames);

constexpr std::string_view NameOf(RecordKey key) {
  return kRecordKeyNames[static_cast<size_t>(key)];
}

// The key named `name`; none for a name no record is written with. Asked
// for every line of every record read, so keys are found by length first.
[[nodiscard]] std::optional<RecordKey> RecordKeyOf(std::string_view name);

// The values a write gives (WriteMetaFile, meta_cache.h); an absent value is
// "not given": the file's own value is kept.
struct MetaRecord {
#define DOZ_RECORD_MEMBER(key, kind, required) std::optional<std::string> key;
  DOZ_RECORD_KEYS(DOZ_RECORD_MEMBER)
#undef DOZ_RECORD_MEMBER

  std::optional<std::string>& operator[](RecordKey key);
  const std::optional<std::string>& operator[](RecordKey key) const;
};

class RecordValues;
// The text of a record with `values`, the values not given taken from
// `old` (the record it replaces; null when there is none). None when there
// is no old record and a required value is not given.
[[nodiscard]] std::optional<std::string> RecordText(const MetaRecord& values,
                                                    const RecordValues* old);

// Every key's value in `text` (empty when absent), as a write that keeps
// the record as it is would give them.
[[nodiscard]] MetaRecord RecordValuesIn(std::string_view text);

// The typed value of a Number key.
int64_t MetaNumber(std::string_view text);
// The play length a delivery announced (its <secs>, 0 when none), as the
// "secs=" value; empty when there is none.
std::string MetaSecondsText(float secs);

// One record's text, with where each key's value lies in it (found in one
// pass when the text is given).
class RecordValues {
 public:
  // A record's first 2,048 bytes.
  static constexpr size_t kReadBytes = 2048;

  const std::string& text() const { return text_; }
  // Takes `text` (cut to kReadBytes) as the record's text.
  void SetText(std::string_view text);
  // Finds the values again after the text was replaced in place.
  void Split();

  // The value of `key`, as a view into text(); none when the text has no
  // line with it. Valid until the text changes.
  std::optional<std::string_view> Value(RecordKey key) const;
  // The same for any key, also one no record is written with.
  std::optional<std::string_view> Value(std::string_view key) const;
  // Value(key), empty when absent.
  std::string_view Text(RecordKey key) const { return Value(key).value_or(""); }

  // The kill date as off-air decisions read it: only a "killdate" line of
  // decimal digits alone that ends within the text (a value at its very
  // end may be cut); none otherwise.
  std::optional<int64_t> KillDate() const;

  // The typed accessors: a Text key's value (empty when absent), a Number
  // key's number (0 when absent or not a number).
#define DOZ_RECORD_ACCESSOR(key, kind, required) \
  auto key() const { return As##kind(Value(RecordKey::key)); }
  DOZ_RECORD_KEYS(DOZ_RECORD_ACCESSOR)
#undef DOZ_RECORD_ACCESSOR

 protected:
  std::string text_;

 private:
  static std::string_view AsText(std::optional<std::string_view> v) { return v.value_or(""); }
  static int64_t AsNumber(std::optional<std::string_view> v) { return MetaNumber(v.value_or("")); }
  // Where a value lies in text_: offset and length; length kAbsent when the
  // text has no line with the key. A text is at most 2,048 bytes.
  struct Span {
    uint16_t at = 0;
    uint16_t size = kAbsent;
  };
  static constexpr uint16_t kAbsent = 0xFFFF;
  std::array<Span, kRecordKeyCount> spans_;
};

// The text values are read from: the first 2,048 bytes of the record; none
// when there is no such file (*error, when given, receives the errno of any
// other failure to read it, which gives an empty text).
[[nodiscard]] std::optional<std::string> ReadMetaText(const std::string& meta_path,
                                                      int* error = nullptr);
// The same for the record `meta_name` of an open META directory.
[[nodiscard]] std::optional<std::string> ReadMetaText(DirReader& meta_dir,
                                                      const std::string& meta_name,
                                                      int* error = nullptr);

// The value of the line "key=..." of a record's text (the key must start
// the line), up to the line end, at most 255 characters; none when no line
// has the key. Any key, also one no record is written with.
[[nodiscard]] std::optional<std::string> MetaValueIn(std::string_view text, std::string_view key);
// The values of several keys by the same rule, in one pass over the text:
// element i is the value of keys[i].
[[nodiscard]] std::vector<std::optional<std::string>> MetaValuesIn(std::string_view text,
                                                     std::span<const std::string_view> keys);
// The same as views into `text`, into values[i] for keys[i], with nothing
// copied.
void MetaViewsIn(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> values);

}  // namespace doz
