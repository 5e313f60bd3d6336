// A delivery of an account inbox, and the list of them that one account
// cycle holds. An inbox of 100,000 deliveries keeps all of them at once, so
// a delivery is kept small: its numbers, and its four texts as one pointer
// each into the list's own block of texts.
//
// DESIGN
//
// A DeliveryText is eight bytes: a pointer to its length (four bytes), its
// characters and a NUL. The text is either its own (a copy on the heap,
// freed with it: what assigning a string makes) or kept in the text block of
// the CFileList that holds its delivery (CFileList::Add), where it lives as
// long as the list: one allocation per few thousand texts. The network, the
// same for every delivery of a list, is the list's. Copying a text, a
// delivery or a list makes texts of their own, so a copy never depends on
// the list it came from. Moving keeps where a text lies (the list's vector
// moves its deliveries when it grows, and the block does not move); a
// delivery moved out of its list must not outlive the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace doz {

class DeliveryText {
 public:
  DeliveryText() = default;
  explicit DeliveryText(std::string_view text) { Own(text); }
  DeliveryText(const DeliveryText& other) { Own(other.view()); }
  DeliveryText(DeliveryText&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  ~DeliveryText() { Release(); }

  DeliveryText& operator=(const DeliveryText& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  DeliveryText& operator=(DeliveryText&& other) noexcept {
    if (this != &other) {
      Release();
      bits_ = other.bits_;
      other.bits_ = 0;
    }
    return *this;
  }
  DeliveryText& operator=(std::string_view text) { return Assign(text); }
  DeliveryText& operator=(const std::string& text) { return Assign(text); }
  DeliveryText& operator=(const char* text) { return Assign(text); }

  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const char* c_str() const;
  [[nodiscard]] const char* data() const { return c_str(); }
  [[nodiscard]] std::string_view view() const { return {c_str(), size()}; }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] std::string substr(size_t pos, size_t n = std::string::npos) const {
    return std::string(view().substr(pos, n));
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as a string
  operator std::string() const { return str(); }        // NOLINT: reads as a string

  friend bool operator==(const DeliveryText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const DeliveryText& a, const DeliveryText& b) {
    return a.view() == b.view();
  }
  friend std::string operator+(std::string a, const DeliveryText& b) {
    a.append(b.view());
    return a;
  }
  friend std::string operator+(const DeliveryText& a, std::string_view b) {
    std::string out(a.view());
    out.append(b);
    return out;
  }
  friend std::string operator+(const DeliveryText& a, const char* b) {
    return a + std::string_view(b);
  }
  friend std::string operator+(const DeliveryText& a, const std::string& b) {
    return a + std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const DeliveryText& text);

 private:
  friend class DeliveryTextBlock;
  // A text kept elsewhere (a list's block), at `kept` as laid out above.
  static DeliveryText Borrowed(const uint32_t* kept) {
    DeliveryText t;
    t.bits_ = reinterpret_cast<uintptr_t>(kept);
    return t;
  }
  [[nodiscard]] const uint32_t* kept() const {
    return reinterpret_cast<const uint32_t*>(bits_ & ~uintptr_t{1});
  }
  DeliveryText& Assign(std::string_view text) {
    DeliveryText fresh(text);
    *this = std::move(fresh);
    return *this;
  }
  void Own(std::string_view text);
  void Release() noexcept;

  // 0: empty; otherwise the address of the kept text, its low bit set when
  // the text is this one's own.
  uintptr_t bits_ = 0;
};

// The block a list keeps its deliveries' texts in: grows by blocks that
// never move, so a kept text stays where it is until the block goes.
class DeliveryTextBlock {
 public:
  DeliveryTextBlock() = default;
  DeliveryTextBlock(DeliveryTextBlock&& other) noexcept { *this = std::move(other); }
  DeliveryTextBlock& operator=(DeliveryTextBlock&& other) noexcept {
    blocks_ = std::move(other.blocks_);
    used_ = std::exchange(other.used_, 0);
    room_ = std::exchange(other.room_, 0);
    other.blocks_.clear();
    return *this;
  }

  DeliveryText Keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<uint32_t[]>> blocks_;
  size_t used_ = 0;  // words of the last block in use
  size_t room_ = 0;  // words of the last block
};

// One delivery (or revocation: only fname and isci) of an account inbox.
struct DeliveryRecord {
  int64_t size = 0;    // bytes, as the inbox announced them (0: unknown)
  int64_t due = 0;     // 0 when the inbox gave none (the stored date stays)
  int64_t kill = 0;
  int32_t id = 0;  // the delivery id sent back in the receipt
  int32_t revision = 0;
  // On arrival: the server's receipt state (kDeliveryHeld and
  // kDeliveryMissing mean it has the receipt; ReceiptOnServer). The fetch
  // then sets it to one of the two (inbox/fetch_plan.h).
  int32_t status = 0;
  float secs = 0;  // play length in seconds
  DeliveryText title;
  DeliveryText fname;  // at most 259 characters, "&amp;" decoded
  DeliveryText isci;
  // The account's network is the list's (CFileList::network).
};

// The texts of a delivery as read, for CFileList::Add.
struct DeliveryTexts {
  std::string_view title;
  std::string_view fname;
  std::string_view isci;
};

// The deliveries (or revocations) of one account inbox, in reply order.
// Reads like a vector of DeliveryRecord; Add keeps the texts in the list's
// own block.
class CFileList {
 public:
  using value_type = DeliveryRecord;
  using iterator = std::vector<DeliveryRecord>::iterator;
  using const_iterator = std::vector<DeliveryRecord>::const_iterator;

  CFileList() = default;
  explicit CFileList(size_t n) : items_(n) {}
  CFileList(size_t n, const DeliveryRecord& d) : items_(n, d) {}
  // A copy's deliveries have texts of their own.
  CFileList(const CFileList& other) : network_(other.network_), items_(other.items_) {}
  CFileList& operator=(const CFileList& other) {
    if (this != &other) *this = CFileList(other);
    return *this;
  }
  CFileList(CFileList&&) noexcept = default;
  CFileList& operator=(CFileList&&) noexcept = default;

  // The network of the account whose inbox the list holds: the network of
  // every delivery in it.
  [[nodiscard]] const std::string& network() const { return network_; }
  void set_network(std::string_view network) { network_ = network; }

  // Appends `d` with the texts `texts` kept in the list's block (what `d`
  // had as texts is dropped).
  DeliveryRecord& Add(DeliveryRecord d, const DeliveryTexts& texts);
  // Appends `d` with its texts kept in the list's block.
  DeliveryRecord& Add(DeliveryRecord d) {
    const DeliveryTexts texts{d.title, d.fname, d.isci};
    return Add(std::move(d), texts);
  }
  // Appends `d` as it is (its texts stay its own).
  void push_back(DeliveryRecord d) { items_.push_back(std::move(d)); }

  void reserve(size_t n) { items_.reserve(n); }
  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  DeliveryRecord& operator[](size_t i) { return items_[i]; }
  const DeliveryRecord& operator[](size_t i) const { return items_[i]; }
  DeliveryRecord& front() { return items_.front(); }
  const DeliveryRecord& front() const { return items_.front(); }
  DeliveryRecord& back() { return items_.back(); }
  const DeliveryRecord& back() const { return items_.back(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  // Declared first, so it goes after the deliveries that point into it.
  DeliveryTextBlock texts_;
  std::string network_;
  std::vector<DeliveryRecord> items_;
};

}  // namespace doz
