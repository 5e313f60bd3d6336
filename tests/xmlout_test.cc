// The content page: a fixture content directory with .meta files, listed
// with filters, search phrases and every sort key and order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/listing.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "platform/env.h"
#include "platform/timeutil.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "store/store.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/wellformed.h"

namespace doz {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

using FileFields = std::map<std::string, std::string>;

// The fields of every listed file, in document order.
std::vector<FileFields> Files(const std::string& doc) {
  std::vector<FileFields> out;
  size_t pos = 0;
  // Every file element in these documents opens with the same `id="0"` tag, so the tag works as a
  // marker for the next record. The search resumes from `pos` so that each block is visited once.
  while ((pos = doc.find("<file id=\"0\">", pos)) != std::string::npos) {
    size_t end = doc.find("</file>", pos);
    std::string block = doc.substr(pos, end - pos + 7);
    FileFields f;
    // A field whose element is missing from the block is left out of the map. Tests use count() on
    // the map to tell "absent" apart from "empty".
    for (const char* name : {"title", "fname", "isci", "size", "secs", "icon", "due", "expire",
                             "network", "downloadtime", "key"}) {
      if (auto text = testing::FirstElementText(block, name)) f[name] = *text;
    }
    out.push_back(f);
    // The next search starts at this block's closing tag, past the opening tag just matched, so
    // the same record is never read twice.
    pos = end;
  }
  return out;
}

// at() throws if a block has no fname element, so a record without a name fails the test instead
// of being skipped.
std::vector<std::string> Names(const std::string& doc) {
  std::vector<std::string> names;
  for (const FileFields& f : Files(doc)) names.push_back(f.at("fname"));
  return names;
}

// Builds a .meta body with CRLF-terminated key=value lines and an always-empty isci line. With no
// kill time the killdate line is left out. For example, Meta("a", 5, nullopt, "", "N") gives
// filename=a, isci=, duedate=5, revision=1, status=0, downloaded= and network=N.
std::string Meta(const std::string& name, int64_t due, std::optional<int64_t> kill,
                 const std::string& downloaded, const std::string& network) {
  std::string text = "filename=" + name + "\r\nisci=\r\nduedate=" + std::to_string(due) + "\r\n";
  if (kill) text += "killdate=" + std::to_string(*kill) + "\r\n";
  return text + "revision=1\r\nstatus=0\r\ndownloaded=" + downloaded + "\r\nnetwork=" + network +
         "\r\n";
}

// An MPEG-1 Layer III stream at 128 kbit/s: one frame header, then silence.
std::string Mp3(size_t size) {
  // All bytes after the header are zero, so the byte count alone sets the playing time. 160000
  // bytes at 128 kbit/s is 160000*8/128000 = 10 seconds, which the default-listing test expects as
  // secs.
  std::string data(size, '\0');
  data[0] = '\xFF';
  data[1] = '\xFB';
  data[2] = '\x90';
  return data;
}

// The underscores and the parenthesised code exercise title and isci extraction. The listing turns
// this name into the title "My Spot " and the isci "K9X123".
constexpr char kSpot[] = "my_spot_(K9X123).mp3";
// Holds each of &, <, > and ' so every one of them must be escaped in the XML.
constexpr char kPdf[] = "a&<b>'.pdf";

class XmloutTest : public ::testing::Test {
 protected:
  // Builds one content folder c1 with a Net One subfolder and an empty sub directory. It then
  // registers two accounts that both point at c1. The files cover audio with metadata, a plain
  // text file, an empty file, a damaged .meta and a name repeated in the subfolder.
  XmloutTest() {
    testing::UseEventLog(tmp_ / "log.txt");
    // content() ends in a slash, so plain string concatenation forms child paths.
    std::string c1 = content();
    std::filesystem::create_directories(c1 + "META");
    std::filesystem::create_directories(c1 + "Net One/META");
    std::filesystem::create_directories(c1 + "sub");
    Put(c1, kSpot, Mp3(160000), Meta(kSpot, 1700000000, 1800000000, "1700000500", "Net One"));
    Put(c1, "beta.wav", std::string(3000, 'x'),
        Meta("beta.wav", 1600000000, 1900000000, "1600000100", "Net One"));
    // An empty meta string makes Put skip the .meta file, so notes.txt is listed without any
    // metadata.
    Put(c1, "notes.txt", std::string(2048, 'n'), "");
    // A zero-byte file; the default listing leaves it out.
    Put(c1, "empty.mp3", "", Meta("empty.mp3", 1, 1, "1", "Net One"));
    // A damaged .meta: a due date no calendar can show, no kill date.
    Put(c1, kPdf, "0123456789",
        "filename=x\r\nduedate=99999999999999999999\r\ndownloaded=\r\nnetwork=R&B <x>\r\n");
    // Files in the Net One subfolder are listed with the key 111s rather than 111.
    Put(c1 + "Net One/", "other.mp3", std::string(1024, '\0'),
        Meta("other.mp3", 1650000000, 1750000000, "", "Net One"));
    // Without metadata, and a file of that name is already listed.
    Put(c1 + "Net One/", "notes.txt", "again", "");

    // The account list is cleared first under its own mutex, so accounts from an earlier test
    // cannot add folders to this listing.
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    EXPECT_EQ(AccountList().Add({.network = "Net One",
                                 .serial = "111",
                                 .server1 = "s",
                                 .code = "07",
                                 .contentpath = c1}),
              kAccountAdded);
    // Same content directory: listed once, under the first account's key.
    EXPECT_EQ(AccountList().Add({.network = "Net Two",
                                 .serial = "222",
                                 .server1 = "s",
                                 .code = "07",
                                 .contentpath = c1}),
              kAccountAdded);
  }
  // Clearing in the destructor body runs before the member tmp_ is destroyed. That way no account
  // is left pointing at a removed folder for the next test.
  ~XmloutTest() override {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }

  // dir must end in a slash. The .meta file goes into a META folder inside that same dir, and META
  // must already exist.
  static void Put(const std::string& dir, const std::string& name, const std::string& data,
                  const std::string& meta) {
    testing::WriteFile(dir + name, data);
    if (!meta.empty()) testing::WriteFile(dir + "META/" + name + ".meta", meta);
  }

  std::string content() const { return tmp_ / "c1/"; }

  // Every request must answer text/xml and parse as well-formed XML. The body is returned even
  // when a check fails, so the caller's own expectations still run and the failure message shows
  // the body.
  static std::string Run(const std::string& query) {
    const Reply reply = xmlout(query);
    EXPECT_STREQ(reply.type, "text/xml");
    EXPECT_EQ(testing::XmlProblem(reply.body), "") << reply.body;
    return reply.body;
  }

  testing::TempDir tmp_;
};

TEST_F(XmloutTest, DocumentLayout) {
  // The fake clock pins the now element at 1750000000, so the whole document can be compared byte
  // for byte.
  testing::FakeClockEnv clock(1'750'000'000);
  ScopedEnv scoped(&clock);
  // x=1 is a parameter the listing does not know, and it appears nowhere in the options. The
  // phrase comes back lowercased as "beta".
  const std::string doc = Run("filter=*.wav&filterIndex=3&sort=size&order=up&contains=BETA&x=1");
  // size is whole KiB rounded down (3000/1024 gives 2), while bytes keeps the exact count. The
  // title is the name without its extension and with its first letter raised. The fake time
  // 1750000000 lies between the due and kill times here, and the state is shown as active.
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
            "<xml>\r\n"
            "    <content>\r\n"
            "        <options>\r\n"
            "            <sort>size</sort>\r\n"
            "            <order>up</order>\r\n"
            "            <sortString>&amp;sort=size&amp;order=up</sortString>\r\n"
            "            <filterString>&amp;filter=*.wav&amp;filterIndex=3</filterString>\r\n"
            "            <searchString>&amp;contains=BETA</searchString>\r\n"
            "            <phrase>beta</phrase>\r\n"
            "            <filterIndex>3</filterIndex>\r\n"
            "        </options>\r\n"
            "        <files>\r\n"
            "        <file id=\"0\">\r\n"
            "            <title>Beta</title>\r\n"
            "            <fname>beta.wav</fname>\r\n"
            "            <size>2</size>\r\n"
            "            <icon>audio.gif</icon>\r\n"
            "            <due>" +
                FormatLocalDateTime(1600000000) +
                "</due>\r\n"
                "            <expire>" +
                FormatLocalDateTime(1900000000) +
                "</expire>\r\n"
                "            <network>Net One</network>\r\n"
                "            <downloadtime>" +
                FormatLocalDateTime(1600000100) +
                "</downloadtime>\r\n"
                "            <key>111</key>\r\n"
                "            <bytes>3000</bytes>\r\n"
                "            <duetime>1600000000</duetime>\r\n"
                "            <expiretime>1900000000</expiretime>\r\n"
                "            <downloadedtime>1600000100</downloadedtime>\r\n"
                "            <state>active</state>\r\n"
                "        </file>\r\n"
                "        </files>\r\n"
                "        <now>1750000000</now>\r\n"
                "    </content>\r\n"
                "</xml>\r\n");
}

TEST_F(XmloutTest, DefaultListingShowsEveryFileOnce) {
  // With no parameters the listing sorts by due, order down, filterIndex -1. It writes no
  // sortString and no phrase element.
  const std::string doc = Run("");
  EXPECT_THAT(doc, HasSubstr("<sort>due</sort>\r\n            <order>down</order>\r\n"
                             "            <filterIndex>-1</filterIndex>"));
  EXPECT_THAT(doc, Not(HasSubstr("sortString")));
  EXPECT_THAT(doc, Not(HasSubstr("<phrase>")));
  std::map<std::string, FileFields> by_name;
  // Keyed by name and account key together, since one name can appear in two folders.
  for (const FileFields& f : Files(doc)) by_name[f.at("fname") + "|" + f.at("key")] = f;
  // Not listed: the empty file, the directory, the second notes.txt.
  ASSERT_EQ(by_name.size(), 5u) << doc;

  const FileFields& spot = by_name.at(std::string(kSpot) + "|111");
  // The parenthesised code is removed and the underscores become spaces, so the underscore before
  // the code leaves a trailing space.
  EXPECT_EQ(spot.at("title"), "My Spot ");
  EXPECT_EQ(spot.at("isci"), "K9X123");
  EXPECT_EQ(spot.at("icon"), "audio.gif");
  // 160000/1024 = 156.25, shown as 156.
  EXPECT_EQ(spot.at("size"), "156");
  EXPECT_EQ(spot.at("secs"), "10");  // 160,000 bytes at 128 kbit/s
  EXPECT_EQ(spot.at("due"), FormatLocalDateTime(1700000000));

  const FileFields& notes = by_name.at("notes.txt|111");
  // Without a .meta file the network reads "No Network" and every time is shown as time 0.
  EXPECT_EQ(notes.at("network"), "No Network");
  for (const char* t : {"due", "expire", "downloadtime"}) {
    EXPECT_EQ(notes.at(t), FormatLocalDateTime(0)) << t;
  }
  // notes.txt is not audio, so it has no secs element. It has no isci element either.
  EXPECT_EQ(notes.count("secs"), 0u);
  EXPECT_EQ(notes.count("isci"), 0u);

  // Escaped in the document, the same texts once parsed; the damaged due
  // date shows as time 0.
  const FileFields& pdf = by_name.at(std::string(kPdf) + "|111");
  // Only the first letter is raised; the escaped characters come back unchanged once parsed.
  EXPECT_EQ(pdf.at("title"), "A&<b>'");
  EXPECT_EQ(pdf.at("network"), "R&B <x>");
  EXPECT_EQ(pdf.at("due"), FormatLocalDateTime(0));
  // The damaged .meta has no killdate line, so expire is time 0 as well.
  EXPECT_EQ(pdf.at("expire"), FormatLocalDateTime(0));
  EXPECT_THAT(doc, HasSubstr("<fname>a&amp;&lt;b&gt;&apos;.pdf</fname>"));

  // The subfolder copy carries the key 111s.
  EXPECT_EQ(by_name.at("other.mp3|111s").at("network"), "Net One");
}

// Each query names the sort shown in options and the full file order expected. Parameter names and
// values are matched without regard to case, as SORT=TITLE shows, and sort=icon is reported as
// type. For numeric keys in the whole document, "down" lists the smallest value first. The default
// due order therefore runs notes.txt (time 0), beta.wav (1600000000), other.mp3 (1650000000),
// kSpot (1700000000), and ends with the damaged pdf. size=up runs from 160000 bytes down to 10.
TEST_F(XmloutTest, EverySortKeyAndOrder) {
  const std::string spot = kSpot, pdf = kPdf;
  struct Case {
    const char* query;
    const char* shown;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", "due", {"notes.txt", "beta.wav", "other.mp3", spot, pdf}},
      {"sort=due&order=up", "due", {pdf, spot, "other.mp3", "beta.wav", "notes.txt"}},
      {"SORT=TITLE&ORDER=UP", "title", {pdf, "beta.wav", spot, "notes.txt", "other.mp3"}},
      {"sort=title", "title", {"other.mp3", "notes.txt", spot, "beta.wav", pdf}},
      {"sort=expire", "expire", {pdf, "notes.txt", "other.mp3", spot, "beta.wav"}},
      {"sort=size&order=up", "size", {spot, "beta.wav", "notes.txt", "other.mp3", pdf}},
      {"sort=size&order=down", "size", {pdf, "other.mp3", "notes.txt", "beta.wav", spot}},
      {"sort=length&order=up", "length", {spot, pdf, "beta.wav", "notes.txt", "other.mp3"}},
      {"sort=icon&order=up", "type", {"beta.wav", spot, "other.mp3", pdf, "notes.txt"}},
      {"sort=isci&order=up", "isci", {pdf, "beta.wav", "notes.txt", "other.mp3", spot}},
      {"sort=network&order=up", "network", {"beta.wav", spot, "other.mp3", "notes.txt", pdf}},
      {"sort=network", "network", {pdf, "notes.txt", "beta.wav", spot, "other.mp3"}},
      {"sort=downloadtime&order=up",
       "downloadtime",
       {spot, "beta.wav", pdf, "notes.txt", "other.mp3"}},
      {"sort=downloadtime", "downloadtime", {pdf, "notes.txt", "other.mp3", "beta.wav", spot}},
      {"sort=id&order=up", "id", {pdf, "beta.wav", spot, "notes.txt", "other.mp3"}},
  };
  // SCOPED_TRACE tags every failure inside the loop with the query that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string doc = Run(c.query);
    EXPECT_EQ(testing::FirstElementText(doc, "sort"), c.shown);
    EXPECT_THAT(Names(doc), ElementsAreArray(c.names));
  }
}

// Several filter parameters match a file if any pattern matches, and patterns ignore case. Values
// are percent-decoded, so %2A is * and %20 is a space. The contains phrase is matched without
// regard to case against the name and the isci code, which is why k9x finds kSpot.
TEST_F(XmloutTest, FiltersAndSearchPhrases) {
  struct Case {
    const char* query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"filter=*.mp3&filter=*.wav&sort=id", {kSpot, "beta.wav", "other.mp3"}},
      // One file matched by two patterns is listed once, with or without metadata.
      {"filter=*.MP3&filter=my*&filter=*.txt&filter=notes*&sort=id",
       {kSpot, "notes.txt", "other.mp3"}},
      {"filter=%2A.wav", {"beta.wav"}},
      {"filter=../*", {}},
      {"contains=SPOT", {kSpot}},
      {"contains=k9x", {kSpot}},
      {"contains=my%20spot", {kSpot}},
      {"contains=zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_THAT(Names(Run(c.query)), ElementsAreArray(c.names));
  }
  // The phrase is echoed lowercased and escaped, while searchString keeps the case it was sent in.
  std::string doc = Run("contains=<SPOT>&filter=*.mp3");
  EXPECT_THAT(doc, HasSubstr("<searchString>&amp;contains=&lt;SPOT&gt;</searchString>"));
  EXPECT_THAT(doc, HasSubstr("<phrase>&lt;spot&gt;</phrase>"));
  // With nothing to examine the phrase is shown as received.
  EXPECT_THAT(Run("contains=SPOT&filter=*.none"), HasSubstr("<phrase>SPOT</phrase>"));
}

// Runs a separate folder with one account so each name's title, isci code and icon can be checked
// alone. Only the last extension is dropped ("Song.name"). Unbalanced parentheses stay in the
// title. A leading underscore is kept, while later ones become spaces that raise the next letter.
TEST_F(XmloutTest, TitlesIsciCodesIconsAndMetaLines) {
  const std::string dir = tmp_ / "names/";
  std::filesystem::create_directories(dir + "META");
  struct Case {
    const char* name;
    const char* title;
    std::optional<std::string> isci;
    std::optional<std::string> icon;
  };
  const Case cases[] = {
      {"_lead_under.TXT", "_lead Under", std::nullopt, "text.gif"},
      {"report.xlsx", "Report", std::nullopt, "excel.gif"},
      {"page.html", "Page", std::nullopt, "html.gif"},
      {"letter.docx", "Letter", std::nullopt, "msword.gif"},
      {"noext", "Noext", std::nullopt, std::nullopt},
      {".hidden", ".hidden", std::nullopt, "bin.gif"},
      {"data.bin", "Data", std::nullopt, "bin.gif"},
      {"clip.mp", "Clip", std::nullopt, "bin.gif"},  // too short for any key
      {"LOUD.WAV", "LOUD", std::nullopt, "audio.gif"},
      {"a)b(c).wma", "A)b(c)", std::nullopt, "audio.gif"},
      {"song.name.m4a", "Song.name", std::nullopt, "audio.gif"},
      {"x (0123456789012345678901234567890123456789) y.mp2", "X  Y",
       "0123456789012345678901234567890", "audio.gif"},
  };
  for (const Case& c : cases) Put(dir, c.name, "content", "");
  // A name holding a key of the .meta file: only whole lines count.
  const std::string tricky = "duedate=7_network=Evil.mp3";
  Put(dir, tricky, "content", Meta(tricky, 1234, 5678, "", "Good"));
  {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    // The account path is given without a trailing slash, and files are still found and keyed "9".
    EXPECT_EQ(AccountList().Add({.network = "N",
                                 .serial = "9",
                                 .server1 = "s",
                                 .code = "07",
                                 .contentpath = tmp_ / "names"}),
              kAccountAdded);  // no trailing slash
  }
  std::map<std::string, FileFields> by_name;
  for (const FileFields& f : Files(Run(""))) by_name[f.at("fname")] = f;
  // One entry per case plus the tricky name. first.mp3 is added only after this run.
  ASSERT_EQ(by_name.size(), std::size(cases) + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileFields& f = by_name.at(c.name);
    EXPECT_EQ(f.at("title"), c.title);
    // A missing element becomes nullopt, so the check tells "no isci element" apart from an empty
    // one.
    EXPECT_EQ(f.count("isci") ? std::optional(f.at("isci")) : std::nullopt, c.isci);
    EXPECT_EQ(f.count("icon") ? std::optional(f.at("icon")) : std::nullopt, c.icon);
    EXPECT_EQ(f.at("key"), "9");
  }
  const FileFields& f = by_name.at(tricky);
  EXPECT_EQ(f.at("network"), "Good");
  // The listing reads .meta files as the inbox does: the first line counts,
  // and a NUL byte does not end the text.
  Put(dir, "first.mp3", "content", std::string("network=Top\r\nisci=A\0B\r\nduedate=1234\r\n", 37));
  // listed proves first.mp3 appeared at all; without it, the loop body's checks could be silently
  // skipped.
  bool listed = false;
  for (const FileFields& g : Files(Run(""))) {
    if (g.at("fname") != "first.mp3") continue;
    listed = true;
    EXPECT_EQ(g.at("network"), "Top");
    EXPECT_EQ(g.at("due"), FormatLocalDateTime(1234));
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(f.at("due"), FormatLocalDateTime(1234));
  EXPECT_EQ(f.at("expire"), FormatLocalDateTime(5678));
}

// ---- Pages ----

// The paged form: a page's files (name|key), its total, or the value it
// refused.
struct Page {
  // Entries are "name|key", the same form the fixture's expectations use.
  std::vector<std::string> files;
  // Stays -1 when the document has no total element, as with a refused request.
  int64_t total = -1;
  std::optional<std::string> refused;
  std::string doc;
};

Page PageOf(const std::string& doc) {
  Page p;
  p.doc = doc;
  for (const FileFields& f : Files(doc)) p.files.push_back(f.at("fname") + "|" + f.at("key"));
  // stoll throws on a non-numeric total, failing the test.
  if (auto total = testing::FirstElementText(doc, "total")) p.total = std::stoll(*total);
  const size_t at = doc.find("<refused name=\"");
  // 15 is the length of `<refused name="`, so the substring is the attribute value up to its
  // closing quote.
  if (at != std::string::npos) p.refused = doc.substr(at + 15, doc.find('"', at + 15) - at - 15);
  return p;
}

class XmloutPagesTest : public XmloutTest {
 protected:
  // Adds five more files, bringing the listing to 10. zeta.mp3 takes the network title Alpha and
  // sorts right after the pdf. spot_9 precedes Spot_10 because digits compare by value. The ü name
  // has no filename line and an isci code starting with Ü. The \xFF name is shown as
  // "bad?name.wav".
  XmloutPagesTest() {
    const std::string c1 = content();
    // Network titles win over the name's; digits go by their value;
    // non-ASCII and a byte that is no UTF-8 in names.
    Put(c1, "zeta.mp3", std::string(500, 'z'),
        Meta("zeta.mp3", 1610000000, 1, "1", "Net One") + "title=Alpha\r\n");
    Put(c1, "spot_9.mp3", std::string(600, 's'), Meta("spot_9.mp3", 1620000000, 1, "1", "Net One"));
    Put(c1, "Spot_10.mp3", std::string(700, 's'),
        Meta("Spot_10.mp3", 1630000000, 1, "1", "Net One"));
    Put(c1, "\xC3\xBCn\xC3\xAF_spot.mp3", std::string(800, 'u'),
        "duedate=1640000000\r\nkilldate=1\r\ndownloaded=1\r\nnetwork=Net One\r\n"
        "isci=\xC3\x9C"
        "CODE\r\n");
    Put(c1, "bad\xFFname.wav", std::string(900, 'b'), Meta("b.wav", 1660000000, 1, "1", "Net One"));
  }

  // Every page of `query`, `count` files at a time.
  static std::vector<std::string> AllPages(const std::string& query, int count, int64_t* total) {
    // Reads pages at offsets 0, count, 2*count and so on, up to offset 100, and stops at the first
    // empty page. total keeps the value from the last page read.
    std::vector<std::string> files;
    // For 10 files with count 3, that is offsets 0, 3, 6, 9 and 12. Pages of 3, 3, 3 and 1 files
    // are followed by an empty page that ends the walk.
    for (int offset = 0; offset < 100; offset += count) {
      Page p = PageOf(
          Run(query + "&count=" + std::to_string(count) + "&offset=" + std::to_string(offset)));
      *total = p.total;
      if (p.files.empty()) break;
      files.insert(files.end(), p.files.begin(), p.files.end());
    }
    return files;
  }
};

TEST_F(XmloutPagesTest, PagesAreCutFromOneOrderTheWayThePageShowsIt) {
  const std::string spot = std::string(kSpot) + "|111", pdf = std::string(kPdf) + "|111";
  const std::string u = "\xC3\xBCn\xC3\xAF_spot.mp3|111";
  // The title order ("up") for all 10 files.
  const std::vector<std::string> by_title = {pdf,
                                             "zeta.mp3|111",
                                             "bad?name.wav|111",
                                             "beta.wav|111",
                                             spot,
                                             "notes.txt|111",
                                             "other.mp3|111s",
                                             "spot_9.mp3|111",
                                             "Spot_10.mp3|111",
                                             u};
  const std::vector<std::string> titles_down(by_title.rbegin(), by_title.rend());
  struct Case {
    std::string query;
    std::vector<std::string> files;  // empty: as the whole document's opposite order
    std::string whole;               // the whole document's query for that
  };
  const Case cases[] = {
      {"sort=title&order=up", by_title, ""},
      {"sort=title&order=down", titles_down, ""},
      {"filter=*.MP3&filter=*.wav&sort=title&order=up",
       {"zeta.mp3|111", "bad?name.wav|111", "beta.wav|111", spot, "other.mp3|111s",
        "spot_9.mp3|111", "Spot_10.mp3|111", u},
       ""},
      {"sort=isci&order=up&contains=code", {u}, ""},
      // Numbers ascending with "up": the whole document's "down".
      {"sort=due&order=up", {}, "sort=due&order=down"},
      {"sort=size&order=down", {}, "sort=size&order=up"},
      // Folder order keeps the scan order either way.
      {"filter=*.wav&filter=*.mp3&sort=id&order=down", {}, "filter=*.wav&filter=*.mp3&sort=id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = c.files;
    // For numeric keys and id, the expectation comes from the whole document: paged due up matches
    // whole-document due down, and size down matches size up. Keys are appended because Names
    // returns bare names.
    if (!c.whole.empty()) {
      for (const std::string& name : Names(Run(c.whole))) expected.push_back(name);
      // The whole document names files without keys: the keys of this fixture.
      for (std::string& e : expected) e += e.starts_with("other") ? "|111s" : "|111";
    }
    // count=1000 is the largest page size accepted, so one page holds every file and its total
    // equals the list length.
    const Page one = PageOf(Run(c.query + "&count=1000"));
    EXPECT_THAT(one.files, ElementsAreArray(expected));
    EXPECT_EQ(one.total, static_cast<int64_t>(expected.size()));
    // Cutting the same order into pages of 1 and of 3 must give the same sequence and the same
    // total.
    for (int count : {1, 3}) {
      int64_t total = 0;
      EXPECT_THAT(AllPages(c.query, count, &total), ElementsAreArray(expected)) << count;
      EXPECT_EQ(total, static_cast<int64_t>(expected.size()));
    }
  }
  // A file's element is the whole document's, byte for byte.
  const std::string whole = Run("");
  const std::string paged = Run("count=1000");
  std::multiset<std::string> whole_files, paged_files;
  for (auto [doc, out] : {std::pair{&whole, &whole_files}, {&paged, &paged_files}}) {
    for (size_t at = 0; (at = doc->find("        <file id", at)) != std::string::npos;) {
      const size_t end = doc->find("</file>\r\n", at) + 9;
      out->insert(doc->substr(at, end - at));
      at = end;
    }
  }
  EXPECT_EQ(paged_files.size(), by_title.size());
  EXPECT_EQ(paged_files, whole_files);
  EXPECT_THAT(paged, HasSubstr("<fname>bad?name.wav</fname>"));
  EXPECT_THAT(paged, HasSubstr("<fname>a&amp;&lt;b&gt;&apos;.pdf</fname>"));
  // The paged form writes offset and count as the last options.
  EXPECT_THAT(paged,
              HasSubstr("            <offset>0</offset>\r\n            <count>1000</count>\r\n"
                        "        </options>"));
}

TEST_F(XmloutPagesTest, BoundariesAndRefusedValues) {
  // Ten files are listed by this fixture.
  const int64_t n = 10;
  struct Case {
    const char* query;
    std::optional<std::string> refused;
    size_t files;
  };
  // count must be 1 to 1000, and offset 0 to 999999999. Values that are empty, signed, trailed by
  // letters, overflowing or percent-encoded are refused. A refused document names the parameter,
  // writes no total and no files element. An offset at or past the end is accepted and gives an
  // empty page.
  const Case cases[] = {
      {"count=4&offset=8", std::nullopt, 2},   // the last page, short
      {"count=4&offset=10", std::nullopt, 0},  // at the end
      {"count=4&offset=999999999", std::nullopt, 0},
      {"offset=3", std::nullopt, 7},  // a page of the default size
      {"count=1000", std::nullopt, 10},
      {"count=1", std::nullopt, 1},
      {"count=0", "count", 0},
      {"count=1001", "count", 0},
      {"count=-1", "count", 0},
      {"count=5x", "count", 0},
      {"count=", "count", 0},
      {"count=99999999999999999999", "count", 0},
      {"count=5&offset=-1", "offset", 0},
      {"count=5&offset=%31", "offset", 0},
      {"count=5&offset=1000000000", "offset", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Page p = PageOf(Run(c.query));
    EXPECT_EQ(p.refused, c.refused);
    EXPECT_EQ(p.files.size(), c.files);
    // A refused request has no total element, so PageOf leaves total at -1.
    EXPECT_EQ(p.total, c.refused ? -1 : n);
    if (c.refused) {
      EXPECT_THAT(p.doc, Not(HasSubstr("<files>")));
    }
  }
}

TEST_F(XmloutPagesTest, SearchWithoutHitsSaysWhatTheFoldersHold) {
  // The whole document and the paged one must report the same held element when nothing matches.
  // The lowercased phrase is shown in both.
  const std::string whole = Run("contains=nothing-like-it");
  const Page p = PageOf(Run("contains=NOTHING-like-it&count=10"));
  EXPECT_TRUE(p.files.empty());
  EXPECT_EQ(p.total, 0);
  EXPECT_EQ(testing::FirstElementText(p.doc, "held"), testing::FirstElementText(whole, "held"));
  EXPECT_EQ(testing::FirstElementText(p.doc, "phrase"), "nothing-like-it");
  // The network's title and ISCI code are searched too.
  EXPECT_THAT(PageOf(Run("contains=ALPHA&count=10")).files, ElementsAreArray({"zeta.mp3|111"}));
  EXPECT_EQ(PageOf(Run("contains=alpha&count=10")).total, 1);
}

// Files come and go between two pages, in folders the cache took as
// settled (every time an hour old) and in folders just written.
TEST_F(XmloutPagesTest, FilesComingAndGoingBetweenPages) {
  // Runs once with every path's time set an hour back and once with fresh times, so both the
  // settled and the just-written folders are checked.
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "just written");
    const std::string c1 = content();
    if (settled) {
      const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
      for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "c1")) {
        std::filesystem::last_write_time(e.path(), old);
      }
      // The recursive walk does not include the root itself, so c1's own time is set separately.
      std::filesystem::last_write_time(tmp_ / "c1", old);
    }
    const std::string query = "sort=title&order=up&count=3";
    // The first page holds pdf, zeta and bad?name. beta.wav, removed below, is the first file of
    // the second page.
    const Page first = PageOf(Run(query));
    ASSERT_EQ(first.files.size(), 3u);
    // One file of the first page goes, one comes before it, and a record is
    // replaced the way the inbox replaces them (a new file renamed over it).
    std::filesystem::remove(c1 + "beta.wav");
    // "!" comes before every letter.
    Put(c1, "!new.mp3", "x", Meta("!new.mp3", 1, 1, "1", "Net One"));
    testing::WriteFile(c1 + "META/zeta.mp3.meta.tmp",
                       Meta("zeta.mp3", 1610000000, 1, "1", "Net One") + "title=Omega\r\n");
    // The rename replaces zeta's record in one step, and its title becomes Omega.
    std::filesystem::rename(c1 + "META/zeta.mp3.meta.tmp", c1 + "META/zeta.mp3.meta");

    const Page second = PageOf(Run(query + "&offset=3"));
    const Page now = PageOf(Run("sort=title&order=up&count=1000"));
    // One file removed and one added leave the total at 10.
    ASSERT_EQ(now.total, first.total);  // one gone, one come
    // The second page must be cut from the folder as it is now: positions 3 to 5 of the current
    // full order.
    EXPECT_THAT(second.files, ElementsAreArray(now.files.begin() + 3, now.files.begin() + 6));
    EXPECT_EQ(std::count(now.files.begin(), now.files.end(), "beta.wav|111"), 0);
    EXPECT_EQ(now.files.front(), "!new.mp3|111");
    EXPECT_EQ(now.files[1], std::string(kPdf) + "|111");
    // The new title is searchable, so the replaced record was read again.
    EXPECT_THAT(PageOf(Run("contains=omega&count=5")).files, ElementsAreArray({"zeta.mp3|111"}));
    // Back as it was for the next round.
    std::filesystem::remove(c1 + "!new.mp3");
    std::filesystem::remove(c1 + "META/!new.mp3.meta");
    // The record is restored by writing it directly rather than through a rename.
    Put(c1, "beta.wav", std::string(3000, 'x'),
        Meta("beta.wav", 1600000000, 1900000000, "1600000100", "Net One"));
    testing::WriteFile(c1 + "META/zeta.mp3.meta",
                       Meta("zeta.mp3", 1610000000, 1, "1", "Net One") + "title=Alpha\r\n");
  }
}

// A document's dates are broken down once per hour: through the changes of
// the clock (summer time, one in the middle of a UTC hour, a change of a
// quarter hour, a skipped day), in an order
// that moves between hours, each is the service's own date text.
TEST(LocalTimesTest, EveryTimeAsTheServiceWritesIt) {
  const struct {
    const char* zone;
    int64_t around;
  } zones[] = {{"America/New_York", 1772953200 /* 2026-03-08 */},
               {"America/New_York", 1793512800 /* 2026-11-01 */},
               {"Australia/Lord_Howe", 1775318400 /* 2026-04-05 */},
               {"America/St_Johns", 1772953200 /* changes at half past a UTC hour */},
               {"Asia/Kathmandu", 504901800 /* 1986-01-01: +5:30 to +5:45 */},
               {"Asia/Kolkata", 1797120000},
               {"Pacific/Apia", 1325203200 /* 2011-12-30, skipped */}};
  for (const auto& z : zones) {
    testing::ScopedEnvVar tz("TZ", z.zone);
    ReloadLocalZone();
    // A fresh LocalTimes for each zone, so no broken-down hour carries over from the previous
    // zone.
    listing::LocalTimes times;
    // 2*86400/421 is 410 steps. The forward walk covers 410*421 = 172610 s from a day before. The
    // backward walk covers 410*977 = 400570 s from a day after. Interleaving the two makes each
    // call jump between distant hours.
    for (int64_t step = 0; step < 2 * 86400 / 421; ++step) {
      // Forward and back across the day, so hours leave the kept ones and return.
      for (const int64_t t : {z.around - 86400 + step * 421, z.around + 86400 - step * 977}) {
        // Exactly 19 characters with no terminator. The comparison builds the string from the
        // buffer's full size.
        char chars[19];
        ASSERT_TRUE(times.Chars(t, chars)) << z.zone << " " << t;
        ASSERT_EQ(std::string(chars, sizeof chars), FormatLocalDateTime(t)) << z.zone << " " << t;
      }
    }
  }
  // tz has restored TZ by this point, so reloading puts the process zone back for the tests that
  // follow.
  ReloadLocalZone();
}

}  // namespace
}  // namespace doz
