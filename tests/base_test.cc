// The text and number helpers every folder shares.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/escape.h"
#include "base/number.h"
#include "base/text.h"

namespace doz {
namespace {

// Leading-integer parsing skips blanks, takes one optional sign and then digits, and stops at the
// first other byte: " \t\r\n42x" gives 42 with 6 bytes used. Out-of-range digits clamp to the
// int64 limit, and every digit still counts as used.
TEST(NumberTest, LeadingIntegerRule) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    std::optional<int64_t> value;
    size_t used;
  } cases[] = {
      {"42", 42, 2},          {" \t\r\n42x", 42, 6},   {"+7", 7, 2},
      {"-7-", -7, 2},         {"", std::nullopt, 0},   {"-", std::nullopt, 0},
      {"x1", std::nullopt, 0}, {"- 1", std::nullopt, 0},
      {"9223372036854775807", kMax64, 19},
      {"99999999999999999999", kMax64, 20},
      {"-9223372036854775808", kMin64, 20},
      {"-99999999999999999999", kMin64, 21},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    EXPECT_EQ(ParseLeadingInt64(c.text, &used), c.value) << c.text;
    // The used count is checked only when a number was found.
    if (c.value) {
      EXPECT_EQ(used, c.used) << c.text;
    }
    // LeadingInt64 gives 0 wherever ParseLeadingInt64 finds no number.
    EXPECT_EQ(LeadingInt64(c.text), c.value.value_or(0)) << c.text;
  }
  // 4294967296 is past the int32 range, so it clamps to the int32 limit, as the 64-bit form does.
  EXPECT_EQ(LeadingInt32("4294967296"), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(LeadingInt32("-4294967296"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(LeadingInt32("junk"), 0);
}

// The strict rule allows surrounding blanks but no sign, inner blank or trailing letter, and it
// refuses overflow: 2147483648 is one past the int32 maximum and gives none.
TEST(NumberTest, StrictRuleTakesOnlyDigits) {
  const struct {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"30", 30},  {" 30\r\n", 30},       {"", std::nullopt},   {"  ", std::nullopt},
      {"-5", std::nullopt},  {"+5", std::nullopt}, {"30m", std::nullopt}, {"3 0", std::nullopt},
      {"2147483647", 2147483647},    {"2147483648", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStrictInt32(c.text), c.value) << c.text;
  EXPECT_EQ(ParseStrictInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseStrictInt64("9223372036854775808"), std::nullopt);
  // The digits rule is the strict one without the blanks: a 20-digit field
  // of a system file is refused, not wrapped round.
  for (const char* text : {" 30", "30 ", "\t7", "99999999999999999999"}) {
    EXPECT_EQ(ParseDigits(text), std::nullopt) << text;
  }
  // Leading zeros are accepted, so "0030" gives 30.
  EXPECT_EQ(ParseDigits("0030"), 30);
  EXPECT_EQ(ParseDigits("9223372036854775807"), std::numeric_limits<int64_t>::max());
}

TEST(TextTest, CaseAndTrim) {
  EXPECT_TRUE(EqualsNoCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  // These two bytes differ by 0x20, as an ASCII letter's cases do, but they are not folded.
  EXPECT_FALSE(EqualsNoCase("\xC4", "\xE4"));  // only ASCII letters fold
  EXPECT_TRUE(StartsWithNoCase("CMD=GET&x", "cmd=get"));
  EXPECT_FALSE(StartsWithNoCase("cmd", "cmd=get"));
  // "<p>An " is 6 bytes, so the match starts at 6.
  EXPECT_EQ(FindNoCase("<p>An <HTML> page", "<html"), 6u);
  EXPECT_EQ(FindNoCase("plain", "<html"), std::string_view::npos);
  EXPECT_LT(CompareNoCase("apple", "Banana"), 0);
  // A shorter text that matches the start of a longer one sorts first.
  EXPECT_LT(CompareNoCase("Spot", "spot one"), 0);
  EXPECT_EQ(CompareNoCase("SPOT", "spot"), 0);
  EXPECT_EQ(Trim(" \tvalue \t"), "value");
  EXPECT_EQ(TrimRight("value \r", " \r"), "value");
  EXPECT_EQ(Trim("   "), "");
}

TEST(EscapeTest, MarkupFormsAndJson) {
  const std::string text = "a&b<c>\"d'\x01";
  // The text form escapes only & < >, attributes add &quot;, XML also escapes the apostrophe and
  // replaces the control byte with "?", and HTML writes the apostrophe as &#39;.
  EXPECT_EQ(EscapeMarkup(text, Markup::kText), "a&amp;b&lt;c&gt;\"d'\x01");
  EXPECT_EQ(EscapeMarkup(text, Markup::kAttribute), "a&amp;b&lt;c&gt;&quot;d'\x01");
  EXPECT_EQ(EscapeMarkup(text, Markup::kXml), "a&amp;b&lt;c&gt;&quot;d&apos;?");
  EXPECT_EQ(EscapeMarkup(text, Markup::kHtml), "a&amp;b&lt;c&gt;&quot;d&#39;\x01");
  EXPECT_EQ(JsonEscape("q\"\\\n\x02"), "q\\\"\\\\\\n\\u0002");
}

TEST(EscapeTest, UrlDecodingAndPercentEncoding) {
  // '+' becomes a space, %2F and %41 decode, and a lone trailing '%' stays as it is. The second
  // call decodes only the first 3 bytes.
  EXPECT_EQ(UrlDecode("a+b%2Fc%41%"), "a b/cA%");
  EXPECT_EQ(UrlDecode("abcdef", 3), "abc");
  // The space, '&' and '#' are encoded, while '-' and '~' pass as unreserved.
  EXPECT_EQ(PercentEncode("QRVP-1 &#~", IsUnreservedUrlByte), "QRVP-1%20%26%23~");
}

}  // namespace
}  // namespace doz
