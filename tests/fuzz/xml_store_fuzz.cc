// The XML reader over arbitrary text, and the store loader over arbitrary
// store file bytes.
//
// Reader: every element name a caller asks for is searched, to a bounded
// depth and count, by a node and by a view read in place, which agree; a child's text and attribute always lie inside its
// parent's text, and the ampersand helpers agree in both their forms.
// Loader: whatever the file holds, loading never fails unsafely, and the
// records that were loaded survive a save and a second load unchanged.
#include <cstring>
#include <string>
#include <vector>

#include "store/store.h"
#include "tests/fuzz/fuzz_sandbox.h"
#include "xml/xml.h"

namespace doz::fuzz {
namespace {

// The element names the program's readers ask for.
constexpr const char* kNames[] = {
    "accounts", "account", "network", "serial",   "code",  "networks", "id",
    "name",     "inbox",   "files",   "file",     "site",  "",
};

constexpr int kMaxDepth = 3;
constexpr int kMaxNodes = 200;

// `view` reads in place what `node` holds as a copy: both find the same.
void Walk(XmlNode& node, XmlView view, int depth, int* budget) {
  if (depth >= kMaxDepth) return;
  for (const char* name : kNames) {
    // Each name on a fresh copy, so every name sees the whole text.
    XmlNode copy = node;
    XmlView view_copy = view;
    for (int i = 0; i < 64 && *budget > 0; ++i, --*budget) {
      std::optional<XmlNode> child = copy.FindNextChild(name);
      std::optional<XmlView> child_view = view_copy.FindNextChild(name);
      Check(child.has_value() == child_view.has_value(), "a view finds what a node finds");
      if (!child) break;
      Check(child_view->Text() == child->Text(), "a view's text is the node's");
      Check(child_view->Attribute() == child->Attribute(), "a view's attribute is the node's");
      Check(child->Text().size() < node.Text().size(), "a child is smaller than its parent");
      Check(node.Text().find(child->Text()) != std::string::npos,
            "a child's text stands in its parent's text");
      if (child->Attribute()) {
        Check(!child->Attribute()->empty(), "an attribute is absent rather than empty");
        Check(node.Text().find(*child->Attribute()) != std::string::npos,
              "an attribute stands in its parent's text");
      }
      Walk(*child, *child_view, depth + 1, budget);
    }
  }
}

void CheckAmpHelpers(std::string_view text) {
  std::string decoded(text);
  DecodeAmp(&decoded);
  Check(decoded.find("&amp;") == std::string::npos, "DecodeAmp leaves no &amp;");
  if (text.find('\0') == std::string_view::npos) {
    std::vector<char> c_text(text.begin(), text.end());
    c_text.push_back('\0');
    DecodeAmp(c_text.data());
    Check(decoded == c_text.data(), "both DecodeAmp forms agree");
  }
  for (size_t size : {size_t{1}, size_t{6}, size_t{64}, size_t{260}}) {
    std::string escaped = EscapeAmpForUrl(text, size);
    Check(escaped.size() + 1 <= size || (size <= 5 && escaped.empty()), "escape fits its buffer");
    std::vector<char> out(size, 'x');
    EscapeAmpForUrl(text.data(), text.size(), out.data(), out.size());
    Check(escaped.size() < size && std::memcmp(escaped.data(), out.data(), escaped.size()) == 0 &&
              out[escaped.size()] == '\0',
          "both EscapeAmpForUrl forms agree");
  }
}

void CheckSameAccounts(const CAcctList& a, const CAcctList& b) {
  Check(a.Count() == b.Count(), "reloaded account count");
  auto x = a.begin();
  for (auto y = b.begin(); y != b.end(); ++x, ++y) {
    for (auto field : {&AccountRecord::network, &AccountRecord::serial, &AccountRecord::server1,
                       &AccountRecord::server2, &AccountRecord::code, &AccountRecord::contentpath,
                       &AccountRecord::registrationdate, &AccountRecord::lastdownload,
                       &AccountRecord::lastfilecount, &AccountRecord::nextdownload}) {
      Check(((*x).*field).view() == ((*y).*field).view(), "reloaded account text");
    }
    Check(x->failedinboxcount == y->failedinboxcount && x->failedfilecount == y->failedfilecount &&
              x->totalaccountpayload == y->totalaccountpayload,
          "reloaded account counters");
  }
}

void CheckSameNetworks(const CNetwkList& a, const CNetwkList& b) {
  Check(a.Count() == b.Count(), "reloaded network count");
  auto x = a.begin();
  for (auto y = b.begin(); y != b.end(); ++x, ++y) {
    Check(x->id == y->id && x->name == y->name && x->site == y->site &&
              x->backupSite == y->backupSite,
          "reloaded network texts");
  }
}

void LoadStores(std::string_view bytes) {
  const Sandbox& box = Sandbox::Get();
  const std::string accounts_path = box.Path("WWW/accounts.xml");
  const std::string networks_path = box.Path("WWW/networks.xml");
  Sandbox::WriteRaw(accounts_path, bytes);
  Sandbox::WriteRaw(networks_path, bytes);

  CAcctList accounts;
  LoadAccounts(accounts, accounts_path);
  CNetwkList networks;
  LoadNetworks(networks, networks_path);

  const std::string again = box.Path("WWW/again.xml");
  Check(SaveAccounts(accounts, again, true), "saving loaded accounts");
  CAcctList reloaded_accounts;
  LoadAccounts(reloaded_accounts, again);
  CheckSameAccounts(accounts, reloaded_accounts);

  Check(SaveNetworks(networks, again, true), "saving loaded networks");
  CNetwkList reloaded_networks;
  LoadNetworks(reloaded_networks, again);
  CheckSameNetworks(networks, reloaded_networks);
}

}  // namespace
}  // namespace doz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  doz::fuzz::Sandbox::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace doz;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  XmlNode document = XmlNode::Parse(text);
  fuzz::Check(document.Text() == text, "a document holds the whole buffer");
  int budget = fuzz::kMaxNodes;
  fuzz::Walk(document, XmlView(document), 0, &budget);
  fuzz::CheckAmpHelpers(text);
  fuzz::LoadStores(text);
  return 0;
}
