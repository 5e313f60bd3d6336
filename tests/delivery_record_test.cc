// The delivery list's storage of texts: where a delivery's title, file name
// and ISCI code and the list's network live, and that copies, moves and
// growth leave each text whole and in its place.
#include "metadata/delivery_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace doz {
namespace {

// The texts of delivery `i` of the lists below: names of every length up to
// 259 characters, empty ISCI codes and one title far longer than a block.
struct Texts {
  std::string title, fname, isci;
};
Texts TextsOf(int i) {
  Texts t;
  t.fname = std::to_string(i) + std::string(i % 260, 'n') + ".mp3";
  t.fname.resize(std::min<size_t>(t.fname.size(), 259));
  t.title = i == 2500 ? std::string(200'000, 't') : "Spot & Co. " + std::to_string(i);
  t.isci = i % 3 == 0 ? "" : "ISCI" + std::to_string(i);
  return t;
}

void ExpectTexts(const DeliveryRecord& d, int i) {
  const Texts t = TextsOf(i);
  ASSERT_EQ(d.id, i);
  EXPECT_EQ(d.fname, t.fname);
  EXPECT_EQ(d.title, t.title);
  EXPECT_EQ(d.isci, t.isci);
  EXPECT_EQ(std::strlen(d.fname.c_str()), t.fname.size());  // ends where it should
  EXPECT_EQ(std::strlen(d.isci.c_str()), t.isci.size());
}

constexpr int kDeliveries = 5000;

CFileList FilledList() {
  CFileList list;  // not reserved: the list moves its deliveries as it grows
  list.set_network("Net A");
  for (int i = 0; i < kDeliveries; ++i) {
    const Texts t = TextsOf(i);
    DeliveryRecord d;
    d.id = i;
    list.Add(std::move(d), {t.title, t.fname, t.isci});
  }
  return list;
}

TEST(DeliveryListTest, TextsStayWholeWhileTheListGrowsAndMoves) {
  CFileList list = FilledList();
  ASSERT_EQ(list.size(), static_cast<size_t>(kDeliveries));
  for (int i = 0; i < kDeliveries; ++i) ExpectTexts(list[i], i);

  CFileList moved = std::move(list);
  for (int i = 0; i < kDeliveries; i += 97) ExpectTexts(moved[i], i);
  EXPECT_EQ(moved.network(), "Net A");
}

TEST(DeliveryListTest, CopiesOutliveTheListTheyCameFrom) {
  DeliveryRecord one;
  CFileList copied;
  {
    CFileList list = FilledList();
    one = list[2500];
    copied = list;
  }
  ExpectTexts(one, 2500);
  ASSERT_EQ(copied.size(), static_cast<size_t>(kDeliveries));
  EXPECT_EQ(copied.network(), "Net A");
  for (int i = 0; i < kDeliveries; i += 97) ExpectTexts(copied[i], i);

  // Changing a text of a copy changes that text only.
  copied[1].fname = "other.mp3";
  EXPECT_EQ(copied[1].fname, "other.mp3");
  ExpectTexts(copied[0], 0);
  ExpectTexts(copied[2], 2);
  EXPECT_EQ(copied[1].title, TextsOf(1).title);
}

TEST(DeliveryListTest, AddKeepsTextsAGivenRecordOwned) {
  // A delivery made alone (as the tests and the revocations do) keeps its
  // texts when added, though the views Add reads are its own texts.
  CFileList list;
  DeliveryRecord d;
  d.fname = std::string(259, 'f');
  d.title = "T";
  const DeliveryRecord& kept = list.Add(std::move(d));
  EXPECT_EQ(kept.fname, std::string(259, 'f'));
  EXPECT_EQ(kept.title, "T");
  EXPECT_EQ(kept.isci, "");
}

TEST(DeliveryTextTest, KeepsEveryByteAndSurvivesAssignmentFromItself) {
  DeliveryRecord d;
  EXPECT_TRUE(d.title.empty());
  EXPECT_STREQ(d.title.c_str(), "");

  const std::string with_nul("a\0b", 3);
  d.title = with_nul;
  EXPECT_EQ(d.title.size(), 3u);
  EXPECT_EQ(d.title.str(), with_nul);

  d.fname = std::string(300, 'x');
  d.fname = d.fname.view().substr(10);  // from its own bytes
  EXPECT_EQ(d.fname, std::string(290, 'x'));
  d.isci = d.fname;
  const DeliveryText& same = d.fname;
  d.fname = same;  // assignment to itself leaves it as it is
  EXPECT_EQ(d.fname, std::string(290, 'x'));
  EXPECT_EQ(d.isci, d.fname);
  EXPECT_NE(d.isci.c_str(), d.fname.c_str());  // its own copy

  // Read as a string where the program's names are strings.
  EXPECT_EQ("dir/" + d.title + "/", "dir/" + with_nul + "/");
  EXPECT_EQ(d.isci.substr(287), "xxx");
}

}  // namespace
}  // namespace doz
