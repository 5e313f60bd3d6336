// The content network simulator, spoken to over real loopback HTTP: reply
// layouts walked the way the client's forward-only reader walks them, the
// token and registration checks, receipts, the description file and every
// fault switch.
#include "tools/sim/simulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "tests/helpers/test_util.h"

namespace doz::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t k2026Dec06Noon = 1796558400;  // 2026-12-06 12:00:00 UTC
constexpr const char* kSerial = "123456789";

// --- A tiny HTTP client -----------------------------------------------------

struct HttpResult {
  bool connected = false;
  bool reset = false;  // the connection was reset
  int status = 0;
  std::string headers;  // status line and header lines
  std::string body;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a GET and reads until the server closes or `timeout_ms` passes.
HttpResult Get(int port, const std::string& target, int timeout_ms = 5000) {
  HttpResult r;
  int fd = Connect(port);
  if (fd < 0) return r;
  r.connected = true;
  // The request has no body, so the blank line ends it and the server can answer without waiting
  // for more.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string all;
  // Polling in 50 ms slices lets the loop recheck the deadline, so a stalled server ends the read
  // at timeout_ms with whatever bytes arrived.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[8192];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // Only ECONNRESET marks a reset; an orderly close (0) and any other error also end the read.
    if (n < 0) r.reset = errno == ECONNRESET;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Headers keep their last CRLF (end + 2) so HasHeader can match the final header line; the body
  // is every byte after the blank line, not cut to Content-Length.
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.headers = all.substr(0, end + 2);
  r.body = all.substr(end + 4);
  // With no parsable status line, status stays 0.
  std::sscanf(r.headers.c_str(), "HTTP/%*d.%*d %d", &r.status);
  return r;
}

// The trailing CRLF anchors the end of the line, so "Content-Length: 500" does not match a 5000
// header; the start of the line is not anchored.
bool HasHeader(const HttpResult& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

// --- The client's way of reading XML ----------------------------------------
// Forward-only: the next start tag that begins with "<name", its first
// double-quoted attribute, and the text up to "</name>".

struct Node {
  std::string text, attr;
  size_t cursor = 0;
  bool found = false;
};

// Searches from the parent's cursor; the attribute is taken only when a quote falls before the
// first '>', and the text runs to the first matching end tag. On success the parent's cursor moves
// past that end tag, so repeated calls walk siblings forward and cannot see earlier ones; on
// failure nothing moves.
Node Child(Node* parent, const std::string& name) {
  Node n;
  size_t start = parent->text.find("<" + name, parent->cursor);
  if (start == std::string::npos) return n;
  size_t gt = parent->text.find('>', start);
  if (gt == std::string::npos) return n;
  size_t quote = parent->text.find('"', start);
  if (quote < gt) {
    size_t close_quote = parent->text.find('"', quote + 1);
    if (close_quote != std::string::npos) n.attr = parent->text.substr(quote + 1, close_quote - quote - 1);
  }
  size_t end = parent->text.find("</" + name + ">", gt);
  if (end == std::string::npos) return n;
  n.text = parent->text.substr(gt + 1, end - gt - 1);
  n.found = true;
  // The added 3 is the length of "</" and ">" around the name.
  parent->cursor = end + name.size() + 3;
  return n;
}

Node Doc(const std::string& body) { return Node{body, "", 0, true}; }

// --- Fixture -------------------------------------------------------------------

class SimulatorTest : public ::testing::Test {
 protected:
  // After this, all simulator time comes from now_, so tokens and the times in replies are fixed
  // for the whole test.
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    sim_.SetClock([this] { return now_.load(); });
    sim_.AddAccount(kSerial);
  }

  // The token for the UTC day of now_, which is what the simulator expects under the fixed clock.
  std::string Token() const { return RequestTokenFor(now_); }
  // Query text with sn, a machine id and the right token.
  std::string Signed(const std::string& path, const std::string& extra = "") const {
    // Example: Signed("/pub/inbox.aspx") gives "/pub/inbox.aspx?sn=123456789&id=1A2B3C&token="
    // followed by the token; extra is placed between sn and id.
    std::string q = path + "?sn=" + kSerial + (extra.empty() ? "" : "&" + extra);
    return q + "&id=1A2B3C&token=" + Token();
  }
  HttpResult Inbox() { return Get(sim_.port(), Signed("/pub/inbox.aspx")); }
  HttpResult Confirm(int id) {
    return Get(sim_.port(), Signed("/pub/confirm.aspx",
                                   "file=" + std::to_string(id) + "&ts=20261206120000&status=0"));
  }

  std::atomic<int64_t> now_{k2026Dec06Noon};
  Simulator sim_;
};

// --- Token ------------------------------------------------------------------------

TEST(RequestTokenTest, MatchesTraditionalCryptOfTheUtcDay) {
  // Reference values from an independent crypt(3): key "YYYYMMDD", salt from
  // year ^ month ^ day (2026 ^ 12 ^ 6 = 2016 gives "7W", ^ 7 = 2017 gives "7X").
  EXPECT_EQ(RequestTokenFor(k2026Dec06Noon), "7W1gDz17cnaZs");
  EXPECT_EQ(RequestTokenFor(1796601599), "7W1gDz17cnaZs");  // 23:59:59 UTC, same day
  EXPECT_EQ(RequestTokenFor(1796601600), "7XHO4q3tKykds");  // 00:00:00 UTC, next day
}

TEST_F(SimulatorTest, TokenAndAccountChecks) {
  sim_.AddAccount("555", /*registered=*/false);
  const std::string good = Token();
  const std::string yesterday = RequestTokenFor(k2026Dec06Noon - 86400);
  // status is the HTTP status and error_type the number in the XML error's type element; inbox and
  // register report refusals inside a 200 reply, while logevent, getfile and confirm answer a bad
  // token with 403 as well.
  struct Case {
    const char* what;
    std::string target;
    int status;
    int error_type;  // 0: accepted
  } cases[] = {
      {"inbox, right token", "/pub/inbox.aspx?sn=123456789&id=1A2B3C&token=" + good, 200, 0},
      {"inbox, yesterday's token", "/pub/inbox.aspx?sn=123456789&id=1A2B3C&token=" + yesterday, 200, 401},
      {"inbox, no token", "/pub/inbox.aspx?sn=123456789&id=1A2B3C", 200, 401},
      {"inbox, lower-case id", "/pub/inbox.aspx?sn=123456789&id=1a2b&token=" + good, 200, 400},
      {"inbox, unknown serial", "/pub/inbox.aspx?sn=999&id=1A&token=" + good, 200, 410},
      {"inbox, unregistered serial", "/pub/inbox.aspx?sn=555&id=1A&token=" + good, 200, 403},
      {"logevent, right token",
       "/pub/logevent.aspx?level=info&type=stats&sn=123456789&ts=20261206120000&ver=1.1.8&up=0d0h1"
       "&eb=0&ss=0&sf=0&fic=0&ffc=0&token=" + good, 200, 0},
      {"logevent, wrong token",
       "/pub/logevent.aspx?level=info&type=stats&sn=123456789&ts=20261206120000&token=x", 403, 401},
      {"getfile, wrong token", "/pub/getfile.aspx?sn=123456789&file=a.mp3&id=1A&token=" + yesterday,
       403, 401},
      {"confirm, wrong token",
       "/pub/confirm.aspx?sn=123456789&file=1&ts=20261206120000&status=0&id=1A&token=x", 403, 401},
      {"register, wrong token", "/pub/register.aspx?sn=555&id=1A&token=x", 200, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResult r = Get(sim_.port(), c.target);
    EXPECT_EQ(r.status, c.status);
    Node doc = Doc(r.body);
    // An accepted reply must have no error element; a refused one must have no inbox, a type
    // matching the case and a non-empty msg.
    if (c.error_type == 0) {
      EXPECT_FALSE(Child(&doc, "error").found) << r.body;
      continue;
    }
    EXPECT_FALSE(Child(&doc, "inbox").found);
    doc.cursor = 0;
    Node error = Child(&doc, "error");
    ASSERT_TRUE(error.found) << r.body;
    Node type = Child(&error, "type");
    EXPECT_EQ(type.text, std::to_string(c.error_type));
    EXPECT_FALSE(Child(&error, "msg").text.empty());
  }
  // The register call with a wrong token left serial 555 unregistered.
  EXPECT_FALSE(sim_.IsRegistered("555"));

  // With the check off, any token passes.
  sim_.SetCheckToken(false);
  Node doc = Doc(Get(sim_.port(), "/pub/inbox.aspx?sn=123456789&id=1A&token=nonsense").body);
  EXPECT_TRUE(Child(&doc, "inbox").found);
}

// --- Layouts ---------------------------------------------------------------------

TEST_F(SimulatorTest, AccountInboxListsDeliveriesAndRevocationsInReadingOrder) {
  // The ampersand shows the escaping: fname is written as &amp; while title, the name without its
  // extension, keeps the raw character.
  Delivery a = MakeDelivery("Spot & One.mp3", "abc", now_);
  a.isci = "ISCI0001";
  a.secs = "30.5";
  a.status = 3;
  int id_a = sim_.AddDelivery(kSerial, a);
  Delivery b = MakeDelivery("two.mp3", "xy", now_);
  // omit lists elements that are left out of this delivery's entry.
  b.omit = {"kill", "status"};
  int id_b = sim_.AddDelivery(kSerial, b);
  sim_.AddRevocation(kSerial, Revocation{"old & gone.mp3", "OLD1", "2026-12-31 00:00:00", {}});
  sim_.AddRevocation(kSerial, Revocation{"older.mp3", "OLD2", "", {"expiration"}});

  HttpResult r = Inbox();
  ASSERT_EQ(r.status, 200);
  Node doc = Doc(r.body);
  Node inbox = Child(&doc, "inbox");
  ASSERT_TRUE(inbox.found) << r.body;
  Node files = Child(&inbox, "files");
  ASSERT_TRUE(files.found);

  Node f1 = Child(&files, "file");
  ASSERT_TRUE(f1.found);
  EXPECT_EQ(f1.attr, std::to_string(id_a));
  // The list follows reply order because each Child call moves f1's cursor forward; create is one
  // hour before the delivery time and kill 30 days after it.
  const std::pair<const char*, std::string> expected[] = {
      {"title", "Spot & One"}, {"fname", "Spot &amp; One.mp3"}, {"isci", "ISCI0001"},
      {"size", "3"},           {"secs", "30.5"},                {"create", LocalTimeText(now_ - 3600)},
      {"due", LocalTimeText(now_)}, {"kill", LocalTimeText(now_ + 30 * 86400)}, {"revision", "1"},
  };
  for (const auto& [name, text] : expected) {
    Node n = Child(&f1, name);
    EXPECT_TRUE(n.found) << name;
    EXPECT_EQ(n.text, text) << name;
  }
  // status comes after revision, so it is found by continuing from the cursor, and its value is
  // the attribute.
  Node status = Child(&f1, "status");
  ASSERT_TRUE(status.found);
  EXPECT_EQ(status.attr, "3");

  Node f2 = Child(&files, "file");
  ASSERT_TRUE(f2.found);
  EXPECT_EQ(f2.attr, std::to_string(id_b));
  EXPECT_TRUE(Child(&f2, "revision").found);
  EXPECT_FALSE(Child(&f2, "status").found);
  // The cursor goes back to the start so that kill is shown absent from the whole entry, not just
  // after revision.
  f2.cursor = 0;
  EXPECT_FALSE(Child(&f2, "kill").found);
  // Exactly two file entries are listed.
  EXPECT_FALSE(Child(&files, "file").found);

  Node revokes = Child(&inbox, "revokes");
  ASSERT_TRUE(revokes.found);
  Node r1 = Child(&revokes, "revoke");
  EXPECT_EQ(Child(&r1, "fileName").text, "old &amp; gone.mp3");
  EXPECT_EQ(Child(&r1, "fileISCI").text, "OLD1");
  EXPECT_EQ(Child(&r1, "expiration").text, "2026-12-31 00:00:00");
  Node r2 = Child(&revokes, "revoke");
  EXPECT_EQ(Child(&r2, "fileISCI").text, "OLD2");
  // The second revocation's omit list drops its expiration element.
  EXPECT_FALSE(Child(&r2, "expiration").found);
}

// With no deliveries the reply still carries an empty files element and a revokes element.
TEST_F(SimulatorTest, EmptyInboxStillHasItsLists) {
  Node doc = Doc(Inbox().body);
  Node inbox = Child(&doc, "inbox");
  Node files = Child(&inbox, "files");
  EXPECT_TRUE(files.found);
  EXPECT_FALSE(Child(&files, "file").found);
  EXPECT_TRUE(Child(&inbox, "revokes").found);
}

TEST_F(SimulatorTest, SystemInboxAnnouncesNetworkSettingsWithoutToken) {
  NetworkSettings net;
  net.name = "Morning Network";
  net.backup = "backup.example:8080";
  net.window_start = "05:30:00";
  net.window_duration = "240";
  net.report_frequency = std::nullopt;
  net.inbox_frequency = "45";
  sim_.SetNetwork(net);

  // The system inbox is reached with sys=1 and needs neither token nor machine id.
  HttpResult r = Get(sim_.port(), std::string("/pub/inbox.aspx?sn=") + kSerial + "&sys=1");
  ASSERT_EQ(r.status, 200);
  Node doc = Doc(r.body);
  Node inbox = Child(&doc, "inbox");
  Node system = Child(&inbox, "System");
  ASSERT_TRUE(system.found) << r.body;
  Node network = Child(&system, "Network");
  EXPECT_EQ(Child(&network, "ID").text, "01");
  EXPECT_EQ(Child(&network, "Name").text, "Morning Network");
  Node hosts = Child(&system, "Hosts");
  ASSERT_TRUE(hosts.found);
  EXPECT_EQ(Child(&hosts, "Primary").text, sim_.host());  // empty: the simulator itself
  EXPECT_EQ(Child(&hosts, "Backup").text, "backup.example:8080");
  Node window = Child(&hosts, "Window");
  EXPECT_EQ(Child(&window, "Start").text, "05:30:00");
  EXPECT_EQ(Child(&window, "Duration").text, "240");
  size_t before = hosts.cursor;
  // ReportFrequency, set to std::nullopt, is left out, and InboxFrequency is still found after
  // Window.
  EXPECT_FALSE(Child(&hosts, "ReportFrequency").found);
  hosts.cursor = before;
  EXPECT_EQ(Child(&hosts, "InboxFrequency").text, "45");

  // An unregistered serial gets no settings.
  sim_.AddAccount("555", false);
  // Serial 555 is known but unregistered, so the reply holds no inbox at all.
  Node refused = Doc(Get(sim_.port(), "/pub/inbox.aspx?sn=555&sys=1").body);
  EXPECT_FALSE(Child(&refused, "inbox").found);
}

// --- State --------------------------------------------------------------------

TEST_F(SimulatorTest, ConfirmationFlipsReceiptState) {
  int id = sim_.AddDelivery(kSerial, MakeDelivery("a.mp3", "abc", now_));
  // Reads the status attribute of the first file in a fresh inbox reply.
  auto listed_status = [this] {
    Node doc = Doc(Inbox().body);
    Node inbox = Child(&doc, "inbox");
    Node files = Child(&inbox, "files");
    Node file = Child(&files, "file");
    return Child(&file, "status").attr;
  };
  EXPECT_EQ(listed_status(), "0");

  // Malformed or unknown confirmations change nothing.
  EXPECT_EQ(Get(sim_.port(), Signed("/pub/confirm.aspx", "file=" + std::to_string(id) +
                                                           "&ts=2026-12-06&status=0"))
                .status,
            400);  // the time stamp is not 14 digits
  // An id with no delivery behind it answers 404.
  EXPECT_EQ(Confirm(id + 100).status, 404);
  // A confirmation answered with an error does not count on the server either.
  sim_.SetFault(Endpoint::kConfirm, Fault{.status = 500, .times = 1});
  EXPECT_EQ(Confirm(id).status, 500);
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 0);
  EXPECT_EQ(listed_status(), "0");

  EXPECT_EQ(Confirm(id).status, 200);
  // A successful confirmation moves the stored status from 0 to 1, and the listed attribute
  // follows.
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  EXPECT_EQ(listed_status(), "1");
}

TEST_F(SimulatorTest, RegistrationAndUnregistration) {
  sim_.AddAccount("777", false);
  // call sends the current token and the given machine id for serial 777.
  auto call = [this](const char* path, const char* id) {
    return Get(sim_.port(), std::string(path) + "?sn=777&id=" + id + "&token=" + Token());
  };
  auto error_type = [](const HttpResult& r) {
    Node doc = Doc(r.body);
    Node error = Child(&doc, "error");
    return error.found ? Child(&error, "type").text : std::string();
  };

  HttpResult reg = call("/pub/register.aspx", "ABCD");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(error_type(reg), "");
  EXPECT_TRUE(sim_.IsRegistered("777"));
  EXPECT_EQ(sim_.RegisteredMachineId("777"), "ABCD");
  EXPECT_EQ(error_type(call("/pub/register.aspx", "ABCD")), "");     // same workstation again
  // A second machine id is refused with 409 and the stored one stays.
  EXPECT_EQ(error_type(call("/pub/register.aspx", "FFFF")), "409");  // another workstation
  EXPECT_EQ(sim_.RegisteredMachineId("777"), "ABCD");
  Node inbox = Doc(Get(sim_.port(), "/pub/inbox.aspx?sn=777&id=ABCD&token=" + Token()).body);
  EXPECT_TRUE(Child(&inbox, "inbox").found);

  EXPECT_EQ(error_type(call("/pub/unregister.aspx", "ABCD")), "");
  EXPECT_FALSE(sim_.IsRegistered("777"));
  EXPECT_EQ(error_type(call("/pub/unregister.aspx", "ABCD")), "403");  // already unregistered
  EXPECT_EQ(error_type(Get(sim_.port(), "/pub/register.aspx?sn=nobody&id=A&token=" + Token())),
            "410");  // unknown serial

  // An unregistration answered with an HTML error page is not made.
  ASSERT_EQ(error_type(call("/pub/register.aspx", "ABCD")), "");
  // An HTML error page with no status set answers 500, and the registration is kept.
  sim_.SetFault(Endpoint::kUnregister, Fault{.html_error_page = true});
  HttpResult page = call("/pub/unregister.aspx", "ABCD");
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("<html>"), std::string::npos);
  EXPECT_TRUE(sim_.IsRegistered("777"));
}

TEST_F(SimulatorTest, GetFileServesContentByDecodedName) {
  testing::TempDir dir;
  // MakeSampleAudio(2) gives about two seconds of frames, as SampleAudioTest shows for three.
  const std::string audio = MakeSampleAudio(2);
  testing::WriteFile(dir / "on disk.mp3", audio);
  std::string error;
  ASSERT_TRUE(sim_.LoadDeliveries(kSerial, dir.path(), "", &error)) << error;
  sim_.AddDelivery(kSerial, MakeDelivery("a&b.mp3", "in memory", now_));
  Delivery gone = MakeDelivery("gone.mp3", "x", now_);
  // A delivery marked unavailable answers 404 when fetched.
  gone.available = false;
  sim_.AddDelivery(kSerial, gone);

  auto fetch = [this](const std::string& name) {
    return Get(sim_.port(), Signed("/pub/getfile.aspx", "file=" + name));
  };
  // The file name is percent-decoded before matching: %20 is a space and %26 an ampersand.
  HttpResult disk = fetch("on%20disk.mp3");
  EXPECT_EQ(disk.status, 200);
  EXPECT_TRUE(HasHeader(disk, "Content-Length: " + std::to_string(audio.size())));
  EXPECT_EQ(disk.body, audio);
  EXPECT_EQ(fetch("a%26b.mp3").body, "in memory");
  EXPECT_EQ(fetch("gone.mp3").status, 404);
  EXPECT_EQ(fetch("A%26B.mp3").status, 404);  // names match exactly
}

// Persistent connections: off by default; on, a whole plain answer keeps
// the connection for the next request, and a fault or the client's
// "Connection: close" ends it.
TEST_F(SimulatorTest, ConnectionsStayOpenOnlyAfterAWholePlainAnswer) {
  // Sends the requests at once and reads until the server closes.
  auto exchange = [this](const std::vector<std::string>& heads) {
    // All requests go out in one send, queued on one connection; the number of status lines read
    // shows how many the server answered before closing.
    std::string all;
    int fd = Connect(sim_.port());
    if (fd < 0) return all;
    std::string out;
    for (const std::string& h : heads) out += h;
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
      auto deadline = Clock::now() + std::chrono::seconds(5);
      char buf[8192];
      while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return all;
  };
  const std::string inbox = "GET " + Signed("/pub/inbox.aspx") + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // The last request asks to close, so with keep-alive the server ends the connection after it and
  // the read stops well before its 5 s deadline.
  const std::string last = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  using doz::testing::Count;
  auto answers = [](const std::string& all) { return Count(all, "HTTP/1.1 "); };

  std::string all = exchange({inbox, last});
  // With keep-alive off the server answers only the first request and announces the close.
  EXPECT_EQ(answers(all), 1) << "off by default";
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);

  sim_.SetKeepAlive(true);
  all = exchange({inbox, inbox, last});
  EXPECT_EQ(answers(all), 3);
  // Only the two inbox answers keep the connection; the closing request's answer does not.
  EXPECT_EQ(Count(all, "Connection: keep-alive\r\n"), 2);
  EXPECT_EQ(Count(all, "</inbox>"), 2) << "both inbox bodies whole";
  // Three inbox requests: one from the first exchange and two from the second; the first
  // exchange's second request was never read, so the log holds 4 entries.
  EXPECT_EQ(sim_.CountRequests(Endpoint::kInbox), 3);
  const std::vector<LoggedRequest> log = sim_.Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].connection, log[3].connection) << "one connection for the three";
  EXPECT_NE(log[0].connection, log[1].connection);

  // Even with keep-alive on, a faulty answer ends the connection, so the queued request goes
  // unanswered.
  sim_.SetFault(Endpoint::kInbox, {.status = 503});
  EXPECT_EQ(answers(exchange({inbox, last})), 1) << "a faulty answer closes";
  sim_.ClearFaults();
  // A request in HTTP/1.0 without a keep-alive header gets its answer and then the close.
  const std::string http10 = "GET /favicon.ico HTTP/1.0\r\nHost: x\r\n\r\n";
  EXPECT_EQ(answers(exchange({http10, last})), 1) << "HTTP/1.0 closes";
}

TEST_F(SimulatorTest, RequestLogRecordsEveryRequest) {
  std::vector<std::string> observed;
  std::mutex observed_mu;
  // The mutex guards observed, which the observer fills while the test reads it later.
  sim_.SetRequestObserver([&](const LoggedRequest& r) {
    std::lock_guard<std::mutex> lock(observed_mu);
    observed.push_back(r.path);
  });
  Get(sim_.port(), std::string("/pub/inbox.aspx?sn=") + kSerial + "&sys=1");
  Inbox();
  Get(sim_.port(), "/favicon.ico");
  std::vector<LoggedRequest> log = sim_.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].endpoint, Endpoint::kSystemInbox);
  EXPECT_EQ(log[0].query, std::string("sn=") + kSerial + "&sys=1");
  EXPECT_EQ(log[1].endpoint, Endpoint::kInbox);
  EXPECT_EQ(log[1].path, "/pub/inbox.aspx");
  EXPECT_EQ(log[1].serial, kSerial);
  // The logged time is the simulator's clock, now_, not the real time.
  EXPECT_EQ(log[1].time, now_);
  EXPECT_EQ(log[1].status, 200);
  // An unknown path counts as kOther and answers 404.
  EXPECT_EQ(log[2].endpoint, Endpoint::kOther);
  EXPECT_EQ(log[2].status, 404);
  EXPECT_EQ(sim_.CountRequests(Endpoint::kInbox), 1);
  // WaitForRequests returns true at once when the count is already reached, and false when the
  // short limit passes without a confirmation.
  EXPECT_TRUE(sim_.WaitForRequests(Endpoint::kInbox, 1, 10));
  EXPECT_FALSE(sim_.WaitForRequests(Endpoint::kConfirm, 1, 10));
  {
    std::lock_guard<std::mutex> lock(observed_mu);
    EXPECT_EQ(observed.size(), 3u);
  }
  sim_.ClearRequests();
  EXPECT_TRUE(sim_.Requests().empty());
}

// --- Description file ------------------------------------------------------------

TEST_F(SimulatorTest, DescriptionFileSetsValuesAndDefaults) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.mp3", "AAAA");
  testing::WriteFile(dir / "b.mp3", "BB");
  testing::WriteFile(dir / ".hidden", "x");
  // The [*] section sets defaults for every file, a file's own section overrides them, +2d and
  // -90m count from the simulator clock, and omit takes a comma-separated list; .hidden and the
  // description file itself are not loaded.
  testing::WriteFile(dir / "deliveries.txt",
                     "# demo\n"
                     "[*]\n"
                     "kill = +2d\n"
                     "revision = 4\n"
                     "[b.mp3]\n"
                     "id = 77\n"
                     "title = Bee\n"
                     "isci = BEE00001\n"
                     "secs = 12.5\n"
                     "due = -90m\n"
                     "create = 2026-01-02 03:04:05\n"
                     "status = 1\n"
                     "omit = size, kill\n");
  std::string error;
  ASSERT_TRUE(sim_.LoadDeliveries(kSerial, dir.path(), "", &error)) << error;
  std::vector<Delivery> got = sim_.Deliveries(kSerial);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].fname, "a.mp3");
  // Without settings, title is the file name without its extension and size is its byte count.
  EXPECT_EQ(got[0].title, "a");
  EXPECT_EQ(got[0].size, "4");
  EXPECT_EQ(got[0].kill, LocalTimeText(now_ + 2 * 86400));
  EXPECT_EQ(got[0].revision, "4");
  EXPECT_EQ(got[1].id, 77);
  EXPECT_EQ(got[1].title, "Bee");
  EXPECT_EQ(got[1].isci, "BEE00001");
  EXPECT_EQ(got[1].secs, "12.5");
  EXPECT_EQ(got[1].due, LocalTimeText(now_ - 90 * 60));
  EXPECT_EQ(got[1].create, "2026-01-02 03:04:05");
  EXPECT_EQ(got[1].status, 1);
  EXPECT_EQ(got[1].omit, (std::vector<std::string>{"size", "kill"}));
  // The file without an id still gets one that differs from the 77 given to b.mp3.
  EXPECT_NE(got[0].id, got[1].id);

  // Each bad file must fail with this text in its reason: a section for a file missing from the
  // folder, an unknown key, a non-numeric id, and a key before any section.
  struct Bad {
    const char* text;
    const char* reason;
  } bad[] = {
      {"[c.mp3]\ntitle = C\n", "not in"},
      {"[a.mp3]\ncolour = red\n", "unknown key"},
      {"[a.mp3]\nid = seven\n", "not a number"},
      {"title = outside any section\n", "expected"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    testing::WriteFile(dir / "deliveries.txt", b.text);
    std::string why;
    EXPECT_FALSE(sim_.LoadDeliveries("other", dir.path(), "", &why));
    EXPECT_NE(why.find(b.reason), std::string::npos) << why;
  }
  // A failed load leaves serial other with no deliveries.
  EXPECT_TRUE(sim_.Deliveries("other").empty());
}

// --- Fault switches --------------------------------------------------------------

TEST_F(SimulatorTest, TransportFaultsSpoilTheAnswer) {
  const std::string content(5000, 'x');
  sim_.AddDelivery(kSerial, MakeDelivery("f.mp3", content, now_));
  const std::string target = Signed("/pub/getfile.aspx", "file=f.mp3");
  const std::string full_length = "Content-Length: 5000";

  struct Case {
    const char* what;
    Fault fault;
    int status;
    // A header written before Content-Length is part of the expected text, so the case also checks
    // that the extra header comes first.
    std::string length_header;  // expected header line; empty: no Content-Length at all
    size_t body_bytes;
  } cases[] = {
      {"none", Fault{}, 200, full_length, 5000},
      {"status 503", Fault{.status = 503}, 503, full_length, 5000},
      {"no Content-Length", Fault{.omit_content_length = true}, 200, "", 5000},
      {"declared zero", Fault{.declare_zero_length = true}, 200, "Content-Length: 0", 0},
      {"cut after 1000", Fault{.cut_after_bytes = 1000}, 200, full_length, 1000},
      {"a header before the length", Fault{.extra_headers = "X-Orig-Length: 5\r\n"}, 200,
       "X-Orig-Length: 5\r\n" + full_length, 5000},
      {"padded", Fault{.pad_body_bytes = 70'000}, 200, "Content-Length: 75000", 75'000},
      {"padded, cut", Fault{.cut_after_bytes = 6000, .pad_body_bytes = 70'000}, 200,
       "Content-Length: 75000", 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetFault replaces the previous case's fault on getfile, so the cases do not add up.
    sim_.SetFault(Endpoint::kGetFile, c.fault);
    HttpResult r = Get(sim_.port(), target);
    EXPECT_EQ(r.status, c.status);
    if (c.length_header.empty()) {
      EXPECT_EQ(r.headers.find("Length:"), std::string::npos) << r.headers;
    } else {
      EXPECT_TRUE(HasHeader(r, c.length_header)) << r.headers;
    }
    EXPECT_EQ(r.body.size(), c.body_bytes);
  }

  // An inbox reply is padded inside its files element and stays an inbox.
  sim_.ClearFaults();
  const std::string inbox = Signed("/pub/inbox.aspx", "");
  const std::string plain = Get(sim_.port(), inbox).body;
  sim_.SetFault(Endpoint::kInbox, Fault{.pad_body_bytes = 100'000});
  const std::string padded = Get(sim_.port(), inbox).body;
  const size_t files_end = plain.find("</files>");
  ASSERT_NE(files_end, std::string::npos);
  // Inbox padding is spaces placed just before the files end tag, so the reply stays well-formed
  // and everything else is unchanged.
  EXPECT_EQ(padded, plain.substr(0, files_end) + std::string(100'000, ' ') + plain.substr(files_end));

  // An HTML error page replaces the answer.
  sim_.SetFault(Endpoint::kGetFile, Fault{.status = 404, .html_error_page = true});
  HttpResult page = Get(sim_.port(), target);
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(HasHeader(page, "Content-Type: text/html"));
  Node doc = Doc(page.body);
  EXPECT_TRUE(Child(&doc, "html").found);
}

TEST_F(SimulatorTest, FaultScopeAndCount) {
  // An endpoint fault wins over the global one; `times` limits a fault to
  // the next requests.
  sim_.SetGlobalFault(Fault{.status = 502});
  sim_.SetFault(Endpoint::kInbox, Fault{.status = 500, .times = 2});
  EXPECT_EQ(Inbox().status, 500);
  EXPECT_EQ(Inbox().status, 500);
  EXPECT_EQ(Inbox().status, 502);  // the endpoint fault is used up
  EXPECT_EQ(Get(sim_.port(), std::string("/pub/inbox.aspx?sn=") + kSerial + "&sys=1").status, 502);
  sim_.ClearFaults();
  EXPECT_EQ(Inbox().status, 200);
}

TEST_F(SimulatorTest, RefuseConnections) {
  // Per endpoint: the request is read, then the connection is reset.
  sim_.SetFault(Endpoint::kInbox, Fault{.refuse = true});
  // A refused request is still read and counted before the reset, so the client gets no status and
  // no body.
  HttpResult reset = Inbox();
  EXPECT_TRUE(reset.connected);
  EXPECT_EQ(reset.status, 0);
  EXPECT_TRUE(reset.body.empty());
  EXPECT_EQ(sim_.CountRequests(Endpoint::kInbox), 1);

  // Globally: nothing listens until the fault is cleared, on the same port.
  sim_.SetGlobalFault(Fault{.refuse = true});
  // A global refusal stops listening, so connect fails with ECONNREFUSED; after ClearFaults the
  // same port serves again.
  EXPECT_EQ(Connect(sim_.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  sim_.ClearFaults();
  EXPECT_EQ(Inbox().status, 200);
}

TEST_F(SimulatorTest, StallHoldsTheConnectionUntilReleased) {
  // Released by a fault change: nothing was sent before.
  sim_.SetFault(Endpoint::kInbox, Fault{.stall = true});
  // The helper waits until the stalled request is logged, then clears the faults; that ends the
  // stall without an answer, so the client reads no status.
  std::thread release([this] {
    sim_.WaitForRequests(Endpoint::kInbox, 1, 5000);
    sim_.ClearFaults();
  });
  HttpResult stalled = Get(sim_.port(), Signed("/pub/inbox.aspx"), 5000);
  release.join();
  EXPECT_TRUE(stalled.connected);
  EXPECT_EQ(stalled.status, 0);
  // A request that ended while stalled is logged with status 0.
  EXPECT_EQ(sim_.Requests().back().status, 0);

  // Headers and part of the body, then a stall that a short client wait gives up on.
  sim_.AddDelivery(kSerial, MakeDelivery("f.mp3", std::string(3000, 'x'), now_));
  // Cut and stall together send the headers and 100 bytes, then hold; the client's 300 ms wait
  // gives up with those bytes.
  sim_.SetFault(Endpoint::kGetFile, Fault{.cut_after_bytes = 100, .stall = true});
  HttpResult partial = Get(sim_.port(), Signed("/pub/getfile.aspx", "file=f.mp3"), 300);
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body.size(), 100u);

  // Stop ends a stall that is still open.
  sim_.SetFault(Endpoint::kInbox, Fault{.stall = true});
  // A raw socket keeps the stalled connection open while Stop runs.
  int fd = Connect(sim_.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET " + Signed("/pub/inbox.aspx") + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The count is 2 because the stalled inbox request earlier in this test is counted too.
  ASSERT_TRUE(sim_.WaitForRequests(Endpoint::kInbox, 2, 5000));
  auto start = Clock::now();
  sim_.Stop();
  // Stop must end the open stall itself rather than wait for the client.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  close(fd);
}

TEST_F(SimulatorTest, BandwidthCapSpreadsTheBody) {
  sim_.AddDelivery(kSerial, MakeDelivery("f.mp3", std::string(2000, 'x'), now_));
  sim_.SetFault(Endpoint::kGetFile, Fault{.bytes_per_second = 8000});
  auto start = Clock::now();
  HttpResult r = Get(sim_.port(), Signed("/pub/getfile.aspx", "file=f.mp3"));
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.body.size(), 2000u);
  // 2000 bytes at 8000 bytes per second cannot arrive in less than ~0.2 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(180));
}

// --- Sample audio ------------------------------------------------------------------

TEST(SampleAudioTest, IsAStreamOfMpeg1LayerThreeFrames) {
  const std::string audio = MakeSampleAudio(3);
  constexpr size_t kFrame = 417;  // 128 kbit/s at 44.1 kHz
  ASSERT_EQ(audio.size() % kFrame, 0u);
  size_t frames = audio.size() / kFrame;
  // Each MPEG-1 Layer III frame holds 1152 samples, so frames times 1152 over 44100 gives the
  // seconds, about 3.0 here.
  EXPECT_NEAR(static_cast<double>(frames) * 1152 / 44100, 3.0, 0.1);
  for (size_t f = 0; f < frames; ++f) {
    const auto* h = reinterpret_cast<const unsigned char*>(&audio[f * kFrame]);
    ASSERT_EQ(h[0], 0xFF) << f;
    ASSERT_EQ(h[1], 0xFB) << f;  // MPEG-1, Layer III, no CRC
    ASSERT_EQ(h[2], 0x90) << f;  // 128 kbit/s, 44.1 kHz, no padding
  }
}

}  // namespace
}  // namespace doz::sim
