// Reply bodies. The client reads them forward-only and finds an element by
// the first start tag that begins with its name, so every element below is
// written in the order the client asks for it, with an explicit end tag
// (self-closing tags are not recognised), and the attribute the client reads
// is the first double-quoted one of its start tag.
#include <algorithm>

#include "base/format.h"
#include "tools/sim/internal.h"

namespace doz::sim::internal {
namespace {

// Every reply body opens with this declaration, and all lines end in CRLF.
constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// An exact, case-sensitive match of an element name against a delivery's or revocation's omit
// list.
bool Omitted(const std::vector<std::string>& omit, const char* name) {
  return std::find(omit.begin(), omit.end(), name) != omit.end();
}

// The client turns "&amp;" back into "&" in file names, and only there.
std::string AmpEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes the indent, start tag, text as given and end tag on one CRLF line; callers escape only
// where the client unescapes, that is fname and fileName.
void Element(std::string* out, const char* indent, const char* name, std::string_view text) {
  // Appended piece by piece: a reply of thousands of deliveries is built
  // on every inbox request.
  out->append(indent).append("<").append(name).append(">").append(text);
  out->append("</").append(name).append(">\r\n");
}

void OptionalElement(std::string* out, const char* indent, const char* name,
                     const std::optional<std::string>& text) {
  // An absent setting writes no element, while an empty string writes an empty one.
  if (text) Element(out, indent, name, *text);
}

}  // namespace

// Lists only deliveries marked listed, each with its id as the file tag's attribute and its
// elements in a fixed order. Any element named in the delivery's omit list, status included, is
// left out. The revokes block follows and is written even when there are no revocations.
std::string InboxXml(const std::vector<Delivery>& deliveries,
                     const std::vector<Revocation>& revocations) {
  constexpr const char* kIn = "            ";
  std::string out = kXmlDecl;
  // Built on every inbox request, for thousands of deliveries: appended in
  // place, with nothing copied per element.
  out.reserve(out.size() + 420 * deliveries.size());
  out += "<inbox>\r\n    <files>\r\n";
  for (const Delivery& d : deliveries) {
    if (!d.listed) continue;
    out.append("        <file id=\"").append(std::to_string(d.id)).append("\">\r\n");
    // Escaping happens only when fname holds an '&'. Otherwise `escaped` stays empty, nothing is
    // copied, and fname is used as it is.
    const std::string escaped =
        d.fname.find('&') == std::string::npos ? std::string() : AmpEscaped(d.fname);
    // The views point into `d` and `escaped`, both of which live until this delivery's elements
    // are written.
    const std::pair<const char*, std::string_view> texts[] = {
        {"title", d.title}, {"fname", escaped.empty() ? d.fname : escaped}, {"isci", d.isci},
        {"size", d.size},   {"secs", d.secs},               {"create", d.create},
        {"due", d.due},     {"kill", d.kill},               {"revision", d.revision},
    };
    for (const auto& [name, text] : texts) {
      // The emptiness test skips the search for deliveries that have no omit list.
      if (d.omit.empty() || !Omitted(d.omit, name)) Element(&out, kIn, name, text);
    }
    if (d.omit.empty() || !Omitted(d.omit, "status")) {
      // Status is the one element whose value sits in an attribute, and it still gets an explicit
      // end tag.
      out.append(kIn).append("<status value=\"").append(std::to_string(d.status));
      out.append("\"></status>\r\n");
    }
    out += "        </file>\r\n";
  }
  out += "    </files>\r\n    <revokes>\r\n";
  for (const Revocation& r : revocations) {
    out += "        <revoke>\r\n";
    if (!Omitted(r.omit, "fileName")) Element(&out, kIn, "fileName", AmpEscaped(r.file_name));
    if (!Omitted(r.omit, "fileISCI")) Element(&out, kIn, "fileISCI", r.file_isci);
    if (!Omitted(r.omit, "expiration")) Element(&out, kIn, "expiration", r.expiration);
    out += "        </revoke>\r\n";
  }
  out += "    </revokes>\r\n</inbox>\r\n";
  return out;
}

std::string SystemInboxXml(const NetworkSettings& s, const std::string& self_host) {
  // An empty host setting stands for this simulator's own address, given as self_host; an absent
  // one stays absent.
  auto host = [&](const std::optional<std::string>& h) -> std::optional<std::string> {
    if (h && h->empty()) return self_host;
    return h;
  };
  std::string out = kXmlDecl;
  out += "<inbox>\r\n    <System>\r\n";
  // Network is written only when it will hold an element, and the same goes for Hosts and Window
  // below.
  if (s.id || s.name) {
    out += "        <Network>\r\n";
    OptionalElement(&out, "            ", "ID", s.id);
    OptionalElement(&out, "            ", "Name", s.name);
    out += "        </Network>\r\n";
  }
  bool window = s.window_start || s.window_duration;
  if (s.primary || s.backup || window || s.report_frequency || s.inbox_frequency) {
    out += "        <Hosts>\r\n";
    OptionalElement(&out, "            ", "Primary", host(s.primary));
    OptionalElement(&out, "            ", "Backup", host(s.backup));
    if (window) {
      out += "            <Window>\r\n";
      OptionalElement(&out, "                ", "Start", s.window_start);
      OptionalElement(&out, "                ", "Duration", s.window_duration);
      out += "            </Window>\r\n";
    }
    OptionalElement(&out, "            ", "ReportFrequency", s.report_frequency);
    OptionalElement(&out, "            ", "InboxFrequency", s.inbox_frequency);
    out += "        </Hosts>\r\n";
  }
  out += "    </System>\r\n</inbox>\r\n";
  return out;
}

std::string ErrorXml(int type, const std::string& msg) {
  return ErrorXml(std::to_string(type), msg);
}

// The type and message go in as given, without escaping.
std::string ErrorXml(const std::string& type_text, const std::string& msg) {
  return StrFormat("%s<error>\r\n    <type>%s</type>\r\n    <msg>%s</msg>\r\n</error>\r\n",
                   kXmlDecl, type_text.c_str(), msg.c_str());
}

// The root element is named by the caller, e.g. "confirm", and carries the serial number back in
// <sn>.
std::string ResultXml(const std::string& root, const std::string& serial) {
  return StrFormat("%s<%s>\r\n    <result>OK</result>\r\n    <sn>%s</sn>\r\n</%s>\r\n", kXmlDecl,
                   root.c_str(), serial.c_str(), root.c_str());
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any status without a phrase here gets the word "Status".
    default: return "Status";
  }
}

// The phrase appears in both the title and the heading: 404 gives "404 Not Found" and "Not Found".
std::string HtmlErrorPage(int status) {
  return StrFormat(
      "<!DOCTYPE html>\r\n<html><head><title>%d %s</title></head>\r\n"
      "<body><h1>%s</h1><p>The server could not answer the request.</p></body></html>\r\n",
      status, ReasonPhrase(status), ReasonPhrase(status));
}

}  // namespace doz::sim::internal
