#include "metadata/delivery_record.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <utility>

namespace doz {
namespace {

constexpr size_t kFirstBlockWords = 256;       // 1 KiB
constexpr size_t kLargestBlockWords = 16'384;  // 64 KiB

// Words (of four bytes) a text of `n` characters takes: its length, its
// characters and a NUL.
size_t WordsFor(size_t n) { return 1 + (n + 1 + 3) / 4; }

// A text longer than a length of four bytes holds (no inbox reply is that
// long) keeps its first 4 GiB less one byte.
std::string_view Fitted(std::string_view text) {
  return text.substr(0, std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max()));
}

void Lay(uint32_t* at, std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  std::memcpy(at, &n, sizeof n);
  char* chars = reinterpret_cast<char*>(at + 1);
  if (!text.empty()) std::memcpy(chars, text.data(), text.size());
  chars[text.size()] = '\0';
}

}  // namespace

size_t DeliveryText::size() const {
  if (bits_ == 0) return 0;
  uint32_t n = 0;
  std::memcpy(&n, kept(), sizeof n);
  return n;
}

const char* DeliveryText::c_str() const {
  if (bits_ == 0) return "";
  return reinterpret_cast<const char*>(kept() + 1);
}

void DeliveryText::Own(std::string_view text) {
  bits_ = 0;
  if (text.empty()) return;
  text = Fitted(text);
  auto words = std::make_unique<uint32_t[]>(WordsFor(text.size()));
  Lay(words.get(), text);
  bits_ = reinterpret_cast<uintptr_t>(words.release()) | 1;
}

void DeliveryText::Release() noexcept {
  if ((bits_ & 1) != 0) {
    // Taken back from Own, which gave it up.
    std::unique_ptr<uint32_t[]> words(const_cast<uint32_t*>(kept()));
  }
  bits_ = 0;
}

std::ostream& operator<<(std::ostream& out, const DeliveryText& text) {
  return out << text.view();
}

DeliveryText DeliveryTextBlock::Keep(std::string_view text) {
  if (text.empty()) return {};
  text = Fitted(text);
  const size_t need = WordsFor(text.size());
  if (blocks_.empty() || room_ - used_ < need) {
    // Each block is twice the last, up to 64 KiB; a longer text has one of
    // its own.
    size_t room = blocks_.empty() ? kFirstBlockWords : std::min(room_ * 2, kLargestBlockWords);
    room = std::max(room, need);
    blocks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(room));
    room_ = room;
    used_ = 0;
  }
  uint32_t* at = blocks_.back().get() + used_;
  used_ += need;
  Lay(at, text);
  return DeliveryText::Borrowed(at);
}

DeliveryRecord& CFileList::Add(DeliveryRecord d, const DeliveryTexts& texts) {
  // Kept before `d`'s own texts go: `texts` may be views of them.
  DeliveryText title = texts_.Keep(texts.title);
  DeliveryText fname = texts_.Keep(texts.fname);
  DeliveryText isci = texts_.Keep(texts.isci);
  d.title = std::move(title);
  d.fname = std::move(fname);
  d.isci = std::move(isci);
  items_.push_back(std::move(d));
  return items_.back();
}

}  // namespace doz
