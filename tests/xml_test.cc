// The XML reader, the ampersand escapes and the value lists.
#include "xml/xml.h"

#include <vector>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace doz {
namespace {

TEST(XmlNodeTest, ParseCopiesTheBufferAndFindsChildren) {
  std::string buffer = "<a>1</a><b>2</b>";
  XmlNode doc = XmlNode::Parse(buffer.data(), buffer.size());
  EXPECT_EQ(doc.Text(), buffer);
  EXPECT_FALSE(doc.Attribute().has_value());
  EXPECT_EQ(doc.AttributeLength(), 0);

  auto a = doc.FindNextChild("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Text(), "1");
  auto b = doc.FindNextChild("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Text(), "2");
}

TEST(XmlNodeTest, SearchIsForwardOnly) {
  XmlNode doc = XmlNode::Parse("<p><A>first</A><B>second</B></p>");
  auto p = doc.FindNextChild("p");
  ASSERT_TRUE(p.has_value());
  auto b = p->FindNextChild("B");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Text(), "second");
  // A stands before the cursor now and is not found again.
  EXPECT_FALSE(p->FindNextChild("A").has_value());
  EXPECT_FALSE(p->FindNextChild("B").has_value());
}

TEST(XmlNodeTest, RepeatedChildrenComeOneAfterAnother) {
  XmlNode doc = XmlNode::Parse("<l><i>1</i><i>2</i><i>3</i></l>");
  auto l = doc.FindNextChild("l");
  ASSERT_TRUE(l.has_value());
  std::string seen;
  while (auto i = l->FindNextChild("i")) seen += i->Text();
  EXPECT_EQ(seen, "123");
}

TEST(XmlNodeTest, StartPatternIsAPrefix) {
  XmlNode doc = XmlNode::Parse("<accounts><account>x</account></accounts>");
  auto found = doc.FindNextChild("account");
  ASSERT_TRUE(found.has_value());
  // "<account" matched the start tag "<accounts>"; the element runs to the
  // first "</account>".
  EXPECT_EQ(found->Text(), "<account>x");

  XmlNode doc2 = XmlNode::Parse("<fileName>n</fileName><file>f</file>");
  auto file = doc2.FindNextChild("file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Text(), "n</fileName><file>f");

  // Descending into the container first gives the members.
  XmlNode doc3 = XmlNode::Parse("<files><file id=\"1\">a</file><file id=\"2\">b</file></files>");
  auto files = doc3.FindNextChild("files");
  ASSERT_TRUE(files.has_value());
  auto f1 = files->FindNextChild("file");
  auto f2 = files->FindNextChild("file");
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->Text(), "a");
  EXPECT_EQ(*f1->Attribute(), "1");
  EXPECT_EQ(f2->Text(), "b");
  EXPECT_EQ(*f2->Attribute(), "2");
}

TEST(XmlNodeTest, SearchIsCaseSensitive) {
  XmlNode doc = XmlNode::Parse("<Inbox>x</Inbox>");
  EXPECT_FALSE(doc.FindNextChild("inbox").has_value());
  EXPECT_TRUE(doc.FindNextChild("Inbox").has_value());
}

TEST(XmlNodeTest, FirstDoubleQuotedAttributeOnly) {
  XmlNode doc = XmlNode::Parse(
      "<file id=\"42\" status=\"3\">t</file>"
      "<status value='1'>s</status>"
      "<empty a=\"\">e</empty>"
      "<plain>p</plain>");
  auto file = doc.FindNextChild("file");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Attribute().has_value());
  EXPECT_EQ(*file->Attribute(), "42");
  EXPECT_EQ(file->AttributeLength(), 2);
  EXPECT_EQ(file->Text(), "t");

  auto status = doc.FindNextChild("status");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Attribute().has_value());  // single quotes are not captured
  EXPECT_EQ(status->AttributeLength(), 0);

  auto empty = doc.FindNextChild("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Attribute().has_value());  // an empty value counts as none

  auto plain = doc.FindNextChild("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Attribute().has_value());
}

TEST(XmlNodeTest, EmptyElementHasEmptyTextAndNoChildren) {
  XmlNode doc = XmlNode::Parse("<r><e></e><x>1</x></r>");
  auto r = doc.FindNextChild("r");
  ASSERT_TRUE(r.has_value());
  auto e = r->FindNextChild("e");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Text(), "");
  EXPECT_FALSE(e->FindNextChild("x").has_value());
  EXPECT_FALSE(e->FindNextChild("").has_value());

  XmlNode empty_doc = XmlNode::Parse("");
  EXPECT_FALSE(empty_doc.FindNextChild("r").has_value());
}

TEST(XmlNodeTest, FailedSearchLeavesTheCursor) {
  XmlNode doc = XmlNode::Parse("<a>1</a><b>no end tag<c>3</c>");
  EXPECT_FALSE(doc.FindNextChild("b").has_value());     // no "</b>"
  EXPECT_FALSE(doc.FindNextChild("zzz").has_value());   // unknown name
  auto a = doc.FindNextChild("a");                      // cursor still at the start
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Text(), "1");

  XmlNode open_tag = XmlNode::Parse("<a>1</a><b");
  EXPECT_FALSE(open_tag.FindNextChild("b").has_value());  // start tag without ">"
  EXPECT_TRUE(open_tag.FindNextChild("a").has_value());
}

TEST(XmlNodeTest, NestedSameNameEndsAtInnerEndTag) {
  XmlNode doc = XmlNode::Parse("<a>x<a>y</a>z</a>");
  auto a = doc.FindNextChild("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Text(), "x<a>y");
}

TEST(XmlNodeTest, DeclarationAndStylesheetAreSkippedAndTextIsRaw) {
  XmlNode doc = XmlNode::Parse(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
      "<xml>\r\n  <v>  a &amp; b &lt; </v>\r\n</xml>\r\n");
  auto xml = doc.FindNextChild("xml");
  ASSERT_TRUE(xml.has_value());
  EXPECT_FALSE(xml->Attribute().has_value());
  EXPECT_EQ(xml->Text(), "\r\n  <v>  a &amp; b &lt; </v>\r\n");
  auto v = xml->FindNextChild("v");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Text(), "  a &amp; b &lt; ");  // untrimmed, no entity decoding
}

TEST(XmlNodeTest, NodesAreIndependentCopies) {
  std::string buffer = "<r><c>child</c></r>";
  XmlNode doc = XmlNode::Parse(buffer);
  std::fill(buffer.begin(), buffer.end(), 'X');
  buffer.clear();
  buffer.shrink_to_fit();
  std::optional<XmlNode> c;
  {
    auto r = doc.FindNextChild("r");
    ASSERT_TRUE(r.has_value());
    c = r->FindNextChild("c");
  }  // the parent node is gone
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Text(), "child");
  // A copy of a node has its own cursor.
  XmlNode doc2 = XmlNode::Parse("<a>1</a><a>2</a>");
  XmlNode copy = doc2;
  EXPECT_EQ(doc2.FindNextChild("a")->Text(), "1");
  EXPECT_EQ(doc2.FindNextChild("a")->Text(), "2");
  EXPECT_EQ(copy.FindNextChild("a")->Text(), "1");
}

TEST(XmlNodeTest, BinaryContentIsKept) {
  std::string buffer("<a>x\0y</a>", 10);
  XmlNode doc = XmlNode::Parse(buffer);
  auto a = doc.FindNextChild("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Text(), std::string("x\0y", 3));
}

TEST(XmlNodeTest, LongNamesAreCutTo60Characters) {
  std::string name60(60, 'n');
  std::string doc_text = "<" + name60 + "X>v</" + name60 + ">";
  XmlNode doc = XmlNode::Parse(doc_text);
  auto found = doc.FindNextChild(name60 + "XYZ");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Text(), "v");
}

// The element search looks for each tag byte by byte after a memchr for its
// first byte; a reference written with the standard library's search must
// find the same element in documents full of near misses: tags cut short,
// names that are prefixes of others, '<' runs, matches at the very end.
TEST(XmlViewTest, TagSearchFindsWhatAPlainSearchFinds) {
  struct Reference {
    std::optional<std::string_view> inner;
    std::optional<std::string_view> attribute;
  };
  auto reference = [](std::string_view text, std::string_view name) {
    Reference r;
    const std::string start = "<" + std::string(name);
    const std::string end = "</" + std::string(name) + ">";
    const size_t at = text.find(start);
    if (at == std::string_view::npos) return r;
    const size_t tag_end = text.find('>', at + start.size());
    if (tag_end == std::string_view::npos) return r;
    const size_t quote = text.substr(0, tag_end).find('"', at + start.size());
    if (quote != std::string_view::npos) {
      const size_t closing = text.find('"', quote + 1);
      if (closing != std::string_view::npos && closing > quote + 1) {
        r.attribute = text.substr(quote + 1, closing - quote - 1);
      }
    }
    const size_t close = text.find(end, tag_end + 1);
    if (close != std::string_view::npos) r.inner = text.substr(tag_end + 1, close - tag_end - 1);
    return r;
  };
  const char* pieces[] = {"<", ">", "/", "a", "b", "\"", "</", "<a", "<ab", "</a>", "</ab>", "x"};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(next() % 14);
    for (int i = 0; i < count; ++i) text += pieces[next() % std::size(pieces)];
    for (const char* name : {"a", "ab", "b"}) {
      const Reference want = reference(text, name);
      XmlView view(text);
      const std::optional<XmlView> got = view.FindNextChild(name);
      ASSERT_EQ(got.has_value(), want.inner.has_value()) << text << " / " << name;
      if (!got) continue;
      EXPECT_EQ(got->Text(), *want.inner) << text << " / " << name;
      EXPECT_EQ(got->Attribute(), want.attribute) << text << " / " << name;
    }
  }
}

// A view reads in place what a node copies: for the same questions it
// finds the same children, texts and attributes, and none where a node
// finds none.
TEST(XmlViewTest, FindsWhatANodeFinds) {
  const char* documents[] = {
      "<inbox><files><file id=\"7\"><fname>a&amp;b.mp3</fname><size>10</size></file>"
      "<file><fname>b.mp3</fname></file></files><revokes/></inbox>",
      "<p><A>first</A><B>second</B></p>",
      "<files><file x=\"\" y=\"2\">no end",
      "<fileName>n</fileName><file>f</file>",
      "<a><a>inner</a></a>",
      "",
  };
  const char* names[] = {"inbox", "files", "file", "fname", "size", "A", "B", "fileName", "a", "p"};
  for (const char* text : documents) {
    XmlNode node = XmlNode::Parse(text);
    XmlView view(node);
    // Two levels deep, each name asked until it is not found.
    for (const char* outer : names) {
      XmlNode n = node;
      XmlView v = view;
      for (int i = 0; i < 4; ++i) {
        std::optional<XmlNode> child = n.FindNextChild(outer);
        std::optional<XmlView> child_view = v.FindNextChild(outer);
        ASSERT_EQ(child.has_value(), child_view.has_value()) << text << " " << outer;
        if (!child) break;
        EXPECT_EQ(child_view->Text(), child->Text());
        EXPECT_EQ(child_view->Attribute(), child->Attribute());
        for (const char* inner : names) {
          std::optional<XmlNode> grandchild = child->FindNextChild(inner);
          std::optional<XmlView> grandchild_view = child_view->FindNextChild(inner);
          ASSERT_EQ(grandchild.has_value(), grandchild_view.has_value()) << outer << "/" << inner;
          if (grandchild) {
            EXPECT_EQ(grandchild_view->Text(), grandchild->Text());
          }
        }
      }
    }
  }
}

TEST(DecodeAmpTest, DecodesOnlyAmpersandsAndDoubleEscapesCompletely) {
  std::string text = "A &amp; B";
  DecodeAmp(&text);
  EXPECT_EQ(text, "A & B");

  text = "x&amp;amp;y";
  DecodeAmp(&text);
  EXPECT_EQ(text, "x&y");

  text = "&amp;amp;amp;&amp;";
  DecodeAmp(&text);
  EXPECT_EQ(text, "&&");

  text = "&lt;&gt;&quot;&apos;&#38;&#x26;&amp";
  DecodeAmp(&text);
  EXPECT_EQ(text, "&lt;&gt;&quot;&apos;&#38;&#x26;&amp");

  char buf[] = "a&amp;amp;b&amp;c&lt;";
  DecodeAmp(buf);
  EXPECT_STREQ(buf, "a&b&c&lt;");
  DecodeAmp(static_cast<char*>(nullptr));
  DecodeAmp(static_cast<std::string*>(nullptr));
}

// The decoding in one pass gives what replacing the first "&amp;" again
// and again gives, on every text made of the pieces that matter; a long run
// of escapes (a 7 MB name of them took minutes when each replacement moved
// the rest of the text) decodes to a single "&".
TEST(DecodeAmpTest, OnePassGivesTheResultOfRepeatedReplacement) {
  auto repeated = [](std::string text) {
    for (size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;")) {
      text.replace(at, 5, "&");
    }
    return text;
  };
  const char* pieces[] = {"&", "a", "m", "p", ";", "&amp;", "x"};
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const int n = static_cast<int>(seed % 12);
    for (int k = 0; k < n; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    seed = seed * 1103515245u + 12345u;
    std::string decoded = text;
    DecodeAmp(&decoded);
    ASSERT_EQ(decoded, repeated(text)) << text;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    DecodeAmp(buf.data());
    ASSERT_STREQ(buf.data(), decoded.c_str()) << text;
  }
  std::string nested = "&";
  for (int i = 0; i < 1'000'000; ++i) nested += "amp;";
  DecodeAmp(&nested);
  EXPECT_EQ(nested, "&");
}

TEST(EscapeAmpForUrlTest, EscapesAmpersands) {
  std::string name = "Spot&One.mp3";
  std::string out = EscapeAmpForUrl(name, 260);
  EXPECT_EQ(out, "Spot%26One.mp3");
  // One "&" becomes the three characters "%26": two more than the source.
  EXPECT_EQ(out.size(), name.size() + 2);

  char buf[260];
  EscapeAmpForUrl(name.c_str(), name.size(), buf, sizeof buf);
  EXPECT_STREQ(buf, "Spot%26One.mp3");
}

TEST(EscapeAmpForUrlTest, StopsBeforeTheOutputIsFull) {
  // Characters are produced while fewer than N - 5 exist.
  EXPECT_EQ(EscapeAmpForUrl("abcdefghij", 10), "abcde");
  EXPECT_EQ(EscapeAmpForUrl("abcd&fghij", 10), "abcd%26");
  EXPECT_EQ(EscapeAmpForUrl("abc", 5), "");
  EXPECT_EQ(EscapeAmpForUrl("abc", 0), "");
  char small[10];
  std::memset(small, 'Z', sizeof small);
  EscapeAmpForUrl("&&&&&&&&", 8, small, sizeof small);
  EXPECT_STREQ(small, "%26%26");  // 6 < 10 - 3: always room for the terminator
}

}  // namespace
}  // namespace doz
