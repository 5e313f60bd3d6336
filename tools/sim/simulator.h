// The content network simulator: a loopback HTTP server that plays a content
// network for the end-to-end tests and the demo. It answers the six request
// paths of a content server in the layouts the client reads, keeps accounts,
// deliveries, receipts and revocations, checks the request token of every
// request that carries one, logs every request, and can be told to misbehave
// in the ways real servers do (fault switches).
//
// Typical use in a test:
//
//   doz::sim::Simulator sim;
//   ASSERT_TRUE(sim.Start());
//   sim.AddAccount("123456789");
//   sim.AddDelivery("123456789", doz::sim::MakeDelivery("spot.mp3", bytes, now));
//   ... point the client's server1 at sim.host() ...
//   sim.WaitForRequests(doz::sim::Endpoint::kConfirm, 1, 10000);
//   EXPECT_EQ(sim.DeliveryStatus("123456789", id), 1);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace doz::sim {

// The requests a content server answers.
enum class Endpoint {
  kInbox,        // /pub/inbox.aspx (account inbox)
  kSystemInbox,  // /pub/inbox.aspx with sys=1
  kGetFile,      // /pub/getfile.aspx
  kConfirm,      // /pub/confirm.aspx
  kLogEvent,     // /pub/logevent.aspx (status report)
  kRegister,     // /pub/register.aspx
  kUnregister,   // /pub/unregister.aspx
  kOther,        // anything else (answered 404)
};
const char* EndpointName(Endpoint e);

// A fault switch. The default value is "behave normally".
//
// Faults that replace the answer (a status other than 200, the HTML error
// page, refuse, a stall before anything is sent) also keep the request from
// taking effect: a confirmation is not recorded, a registration not made.
// The other faults spoil only the transport of a normal answer.
struct Fault {
  int status = 0;                    // answer with this status (0: the normal one)
  bool omit_content_length = false;  // no Content-Length header; the close ends the body
  bool declare_zero_length = false;  // "Content-Length: 0" and no body
  int64_t cut_after_bytes = -1;      // close the connection after this many body bytes
  // Hold the connection open without answering until the fault is changed or
  // cleared, the simulator stops, or `stall_ms` passes. With cut_after_bytes
  // >= 0 the headers and that many body bytes are sent first.
  bool stall = false;
  int64_t stall_ms = 120000;
  bool html_error_page = false;  // answer an HTML error page (status 500 unless `status` says)
  int64_t bytes_per_second = 0;  // send the answer no faster than this (0: no cap)
  // Header lines (each ending "\r\n") sent before Content-Length, e.g. a
  // header whose name merely ends in "Length".
  std::string extra_headers = "";
  // Makes the body this many bytes longer: blanks before "</files>" (so an
  // inbox reply stays a well-formed inbox), or at the end of other bodies.
  // Sent as they go, never held in memory.
  int64_t pad_body_bytes = 0;
  // As a global fault: the listening socket is closed, so connections are
  // refused. As an endpoint fault: the request is read and the connection is
  // reset without an answer.
  bool refuse = false;
  // Answer 200 with an error element whose type text is this, exactly as
  // written (it may be empty or no number at all), and the msg "Refused by
  // the simulator.": the request takes no effect.
  std::optional<std::string> error_type = std::nullopt;
  // 0: every request until changed; N > 0: the next N requests only (a global
  // refusal holds until changed).
  int times = 0;
};

// One file delivery of an account inbox. Every text is sent exactly as held
// (the file name with "&" written "&amp;", as the client decodes it); the
// elements named in `omit` ("title", "fname", "isci", "size", "secs",
// "create", "due", "kill", "revision", "status") are left out.
struct Delivery {
  int id = 0;  // 0: the simulator assigns the next free id
  std::string title, fname, isci, size, secs, create, due, kill, revision;
  int status = 0;  // receipt state sent in the status element; a confirmation sets 1
  std::vector<std::string> omit;
  // What getfile serves: the file at content_path when it is set, else
  // `content`. With available = false getfile answers 404.
  std::string content;
  std::string content_path;
  bool available = true;
  // false: getfile serves the file, but the inbox does not list it (a file
  // that goes with another, such as an upgrade's signature).
  bool listed = true;
};

// A delivery for `fname` serving `content`, with the defaults the description
// file also uses: title = the name without its extension, size = the content
// size, secs "0", create an hour before `now`, due `now`, kill 30 days after
// `now` (local year-first time texts), revision "1", status 0, isci empty.
Delivery MakeDelivery(const std::string& fname, const std::string& content, int64_t now);

// One revocation. Texts are sent as held (fileName with "&" as "&amp;");
// `omit` may name "fileName", "fileISCI", "expiration".
struct Revocation {
  std::string file_name, file_isci, expiration;
  std::vector<std::string> omit;
};

// What the system inbox (sys=1) announces. A field that is absent leaves its
// element out; Network is left out when ID and Name are both absent, Hosts
// when all of its children are, Window when Start and Duration are. An empty
// Primary or Backup announces the simulator's own address.
struct NetworkSettings {
  std::optional<std::string> id = "01";
  std::optional<std::string> name = "Demo Network";
  std::optional<std::string> primary = "";
  std::optional<std::string> backup = "";
  std::optional<std::string> window_start = "00:00:00";  // HH:MM:SS, UTC
  std::optional<std::string> window_duration = "1440";   // minutes
  std::optional<std::string> report_frequency = "30";    // minutes
  std::optional<std::string> inbox_frequency = "30";     // minutes
};

// One request as received.
struct LoggedRequest {
  Endpoint endpoint = Endpoint::kOther;
  std::string path;    // without the query, e.g. "/pub/inbox.aspx"
  std::string query;   // raw, as sent
  std::string serial;  // the decoded sn= value, empty when absent
  int64_t time = 0;    // seconds since 1970 (the simulator's clock)
  int status = 0;      // status answered; 0 when no answer was sent
  std::string range;     // the Range header's value, empty when none was sent
  std::string if_range;  // the If-Range header's value, empty when none was sent
  int connection = 0;    // which connection it came on: 1 for the first accepted, and so on
};

// How getfile treats byte ranges. kNone: as a server that names no file
// version (no ETag) and ignores Range. kAnswer: names each file's version
// (a strong ETag from its content) and answers "Range: bytes=N-" with 206
// and the rest of the file while an If-Range matches that version (the
// whole file with 200 when it does not). kRefuse: names the version but
// answers every request with the whole file ("Accept-Ranges: none").
enum class Ranges { kNone, kAnswer, kRefuse };

class Simulator {
 public:
  Simulator();
  ~Simulator();  // stops the server
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) and serves in background
  // threads. False (with the reason in *error) when the port cannot be had.
  bool Start(int port = 0, std::string* error = nullptr);
  // Stops serving: ends stalls, closes connections, joins every thread.
  void Stop();
  int port() const;
  std::string host() const;  // "127.0.0.1:<port>", the client's server text
  std::string url() const;   // "http://127.0.0.1:<port>/"

  // Accounts, by serial (as stored by the client, without prefix).
  void AddAccount(const std::string& serial, bool registered = true);
  bool IsRegistered(const std::string& serial) const;
  // The id= value of the registration request; empty when none was seen.
  std::string RegisteredMachineId(const std::string& serial) const;

  // Deliveries of an account (the account is added when unknown). Returns
  // the delivery id.
  int AddDelivery(const std::string& serial, Delivery delivery);
  // Adds one delivery per regular file of `dir` (in name order, hidden files
  // and the description file skipped). A file that goes with another file of
  // `dir`, "<file>.manifest", "<file>.manifest.sig" or "<file>.sig" (an
  // upgrade's signed manifest), is served but not listed. `description` names the description
  // file; empty means dir/deliveries.txt when that exists. False with the
  // reason in *error when a file or the description cannot be read.
  //
  // Description file: "# comment" lines, "[*]" for values of every file and
  // "[name]" for one file, then "key = value" lines with the keys id, title,
  // isci, size, secs, create, due, kill, revision, status and omit (a comma
  // list of element names). Time values "now", "+N" or "-N" with a unit
  // s, m, h or d are taken relative to the time of loading and written as
  // local year-first texts; any other text is sent as it is.
  bool LoadDeliveries(const std::string& serial, const std::string& dir,
                      const std::string& description, std::string* error);
  std::vector<Delivery> Deliveries(const std::string& serial) const;
  // The receipt state of a delivery; nullopt when there is no such delivery.
  std::optional<int> DeliveryStatus(const std::string& serial, int id) const;
  void SetDeliveryStatus(const std::string& serial, int id, int status);
  void RemoveDelivery(const std::string& serial, int id);

  void AddRevocation(const std::string& serial, Revocation revocation);
  void ClearRevocations(const std::string& serial);

  void SetNetwork(NetworkSettings settings);
  NetworkSettings network() const;

  // Fault switches: per endpoint, or for every request. An endpoint fault
  // wins over the global one. Setting or clearing a fault ends open stalls.
  void SetFault(Endpoint endpoint, Fault fault);
  void SetGlobalFault(Fault fault);
  void ClearFaults();

  // Byte ranges of getfile (default kNone).
  void SetRanges(Ranges ranges);
  // Persistent connections (default off: every answer closes its
  // connection). On: a whole answer without a fault leaves an HTTP/1.1
  // connection open for the client's next request, as a web server would;
  // an idle connection is closed after 10 s.
  void SetKeepAlive(bool keep);
  // Every request waits this long before it is answered (default 0), as a
  // distant server would; connections wait side by side.
  void SetRequestDelayMs(int64_t ms);

  // The token check (on by default) and the clock the simulator uses for it
  // and for the request log (default: the system clock).
  void SetCheckToken(bool check);
  void SetClock(std::function<int64_t()> now);

  // The request log.
  std::vector<LoggedRequest> Requests() const;
  int CountRequests(Endpoint endpoint) const;
  // Waits (at most timeout_ms) until `count` requests of `endpoint` arrived.
  bool WaitForRequests(Endpoint endpoint, int count, int timeout_ms) const;
  void ClearRequests();
  // Called for every request once its answer is decided and before it is sent,
  // on the connection's thread.
  void SetRequestObserver(std::function<void(const LoggedRequest&)> observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request token a content network expects at UTC time `utc_seconds`:
// the traditional crypt(3) of the UTC date "YYYYMMDD" with a salt made from
// year XOR month XOR day. Empty when it cannot be computed.
std::string RequestTokenFor(int64_t utc_seconds);

// The percent-decoded value of `key` in a query text ("a=1&b=2"); nullopt
// when the key is absent. '+' is kept as it is.
std::optional<std::string> QueryValue(const std::string& query, const std::string& key);

// Local time as "%04d-%02d-%02d %02d:%02d:%02d" (the inbox's date texts).
std::string LocalTimeText(int64_t t);

// A valid MPEG-1 Layer III stream (44.1 kHz, 128 kbit/s, mono, silent frames)
// of about `seconds` seconds.
std::string MakeSampleAudio(int seconds);

}  // namespace doz::sim
