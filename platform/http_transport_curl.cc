// HttpTransfer on libcurl's multi interface: the transfer is driven only
// while the caller waits for headers or body bytes, and the body is held in
// a bounded read-ahead buffer (the transfer pauses when it is full).
//
// A transfer that cannot be made because this process or the system ran out
// of descriptors or memory is told apart from a server that cannot be
// reached: the transfer opens its sockets itself (OnOpenSocket) and keeps
// the errno of a socket that could not be opened, and a failed name lookup
// or handle looks whether a descriptor can be opened at all.
#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/escape.h"
#include "platform/http_transport.h"
#include "platform/process.h"

namespace doz {
namespace {

using Clock = std::chrono::steady_clock;

// The library's receive buffer: each read of the socket takes up to this
// much. Its default (16 KiB) makes a large download cost eight times the
// reads, callbacks and waits; 128 KiB keeps pace with the disk.
constexpr long kReceiveBufferBytes = 131'072;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The local shortage an errno names; 0 for any other errno.
int ShortageOf(int error) {
  if (error == EMFILE || error == ENFILE) return kHttpErrTooManyOpenFiles;
  if (error == ENOMEM || error == ENOBUFS) return kHttpErrOutOfMemory;
  return 0;
}

// Whether the process is short of descriptors or memory right now: the
// code of the shortage, 0 when there is none.
int ShortageCodeNow() { return ShortageOf(ShortageNow()); }

// `socket_error` is the errno of the last socket the transfer could not
// open (0 when none failed).
int MapCurlCode(CURLcode code, int socket_error) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      // A lookup needs descriptors too (the hosts file, a socket).
      const int shortage = ShortageCodeNow();
      return shortage != 0 ? shortage : kHttpErrNameNotResolved;
    }
    case CURLE_COULDNT_CONNECT: {
      const int shortage = ShortageOf(socket_error);
      return shortage != 0 ? shortage : kHttpErrCannotConnect;
    }
    case CURLE_OUT_OF_MEMORY: {
      const int shortage = ShortageCodeNow();
      return shortage != 0 ? shortage : kHttpErrOutOfMemory;
    }
    case CURLE_OPERATION_TIMEDOUT: return kHttpErrTimeout;
    case CURLE_URL_MALFORMAT: return kHttpErrInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return kHttpErrUnrecognizedScheme;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return kHttpErrConnectionAborted;
    case CURLE_WEIRD_SERVER_REPLY: return kHttpErrInvalidServerResponse;
    default: return kHttpErrInternal;
  }
}

// One multi handle per thread, kept between transfers: its connection
// pool lets a server that keeps connections open answer a thread's next
// request on the same connection, and nothing is set up again per request.
struct SharedMulti {
  CURLM* multi = curl_multi_init();
  ~SharedMulti() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

std::shared_ptr<SharedMulti> ThreadMulti() {
  thread_local std::shared_ptr<SharedMulti> shared;
  if (!shared || shared->multi == nullptr) shared = std::make_shared<SharedMulti>();
  return shared;
}

}  // namespace

struct HttpTransfer::Impl {
  HttpGetOptions options;
  CURL* easy = nullptr;
  std::shared_ptr<SharedMulti> shared;  // holds `multi`
  CURLM* multi = nullptr;
  curl_slist* headers_list = nullptr;
  bool attached = false;  // easy is in multi

  std::string raw_headers;
  bool headers_done = false;
  bool headers_too_large = false;

  std::string pending;  // body bytes not yet read
  size_t pending_off = 0;
  bool paused = false;

  bool done = false;
  int done_code = 0;
  int socket_error = 0;  // errno of the last socket that could not be opened
  Clock::time_point last_activity;

  // The low-speed bound: bytes received (headers and body) and time spent
  // waiting for them in the current window.
  int64_t window_bytes = 0;
  Clock::duration window_waited{};

  ~Impl() { Release(); }

  void Release() {
    if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    multi = nullptr;
    shared.reset();
    if (headers_list) curl_slist_free_all(headers_list);
    headers_list = nullptr;
  }

  size_t pending_size() const { return pending.size() - pending_off; }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    self->last_activity = Clock::now();
    self->window_bytes += static_cast<int64_t>(n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response block (after an interim 1xx answer) replaces the old.
      self->raw_headers.clear();
      self->headers_done = false;
    }
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 100 || status >= 200) self->headers_done = true;
      return n;
    }
    if (self->raw_headers.size() + n > self->options.max_header_bytes) {
      self->headers_too_large = true;
      return 0;  // aborts the transfer
    }
    self->raw_headers.append(data, n);
    return n;
  }

  // Opens the transfer's sockets (closed on exec, so an installer the
  // program starts inherits none) and keeps why one could not be opened.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
#ifdef _WIN32
    const SOCKET s = WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      self->socket_error = WSAGetLastError() == WSAEMFILE ? EMFILE : ENOBUFS;
      return CURL_SOCKET_BAD;
    }
    return s;
#else
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      self->socket_error = errno;
      return CURL_SOCKET_BAD;
    }
    return fd;
#endif
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    self->headers_done = true;
    if (self->pending_size() > 0 &&
        self->pending_size() + n > self->options.read_ahead_bytes) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl delivers the same bytes again later
    }
    if (self->pending_off > 0) {
      self->pending.erase(0, self->pending_off);
      self->pending_off = 0;
    }
    self->pending.append(data, n);
    self->last_activity = Clock::now();
    self->window_bytes += static_cast<int64_t>(n);
    return n;
  }

  void CheckDone() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The thread's multi handle may drive another open transfer too:
      // the message goes to the transfer it is about.
      Impl* owner = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner == nullptr) continue;
      owner->done = true;
      CURLcode rc = msg->data.result;
      // The scheme was checked when the transfer was prepared; an
      // unsupported protocol now means the server's reply is no HTTP
      // response (the library reports such a reply that way).
      if (rc == CURLE_UNSUPPORTED_PROTOCOL) rc = CURLE_WEIRD_SERVER_REPLY;
      owner->done_code =
          owner->headers_too_large ? kHttpErrHeadersTooLarge : MapCurlCode(rc, owner->socket_error);
    }
  }

  bool Cancelled() const { return options.cancel != nullptr && options.cancel->load(); }

  // Counts `waited` into the current window; true when a whole window of
  // waiting brought less than the low-speed bound.
  bool TooSlow(Clock::duration waited) {
    if (options.low_speed_window_ms <= 0) return false;
    window_waited += waited;
    const auto window = std::chrono::milliseconds(options.low_speed_window_ms);
    if (window_waited < window) return false;
    const int64_t wanted = options.low_speed_bytes_per_second * options.low_speed_window_ms / 1000;
    if (window_bytes < wanted) return true;
    window_waited = Clock::duration{};
    window_bytes = 0;
    return false;
  }

  // Drives the transfer until `ready()` holds or it ends (or stalls, drips
  // or is cancelled).
  template <typename Ready>
  void Pump(Ready ready) {
    auto tick = Clock::now();
    while (!ready() && !done) {
      if (Cancelled()) {
        done = true;
        done_code = kHttpErrCancelled;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        done_code = ShortageCodeNow();
        if (done_code == 0) {
          done_code = mc == CURLM_OUT_OF_MEMORY ? kHttpErrOutOfMemory : kHttpErrInternal;
        }
        break;
      }
      CheckDone();
      const auto now = Clock::now();
      const bool too_slow = !paused && TooSlow(now - tick);
      tick = now;
      if (ready() || done) break;
      auto idle = now - last_activity;
      auto limit = std::chrono::milliseconds(options.stall_timeout_ms);
      if (!paused && (idle >= limit || too_slow)) {
        done = true;
        done_code = kHttpErrTimeout;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count();
      int wait_ms = static_cast<int>(std::clamp<int64_t>(left, 1, 100));
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

HttpTransfer::HttpTransfer() = default;
HttpTransfer::~HttpTransfer() { Close(); }

int HttpTransfer::Prepare(const std::string& url, const HttpGetOptions& options) {
  GlobalInitOnce();
  impl_ = std::make_unique<Impl>();
  Impl& d = *impl_;
  d.options = options;

  CURLU* parsed = curl_url();
  if (parsed == nullptr) return kHttpErrOutOfMemory;
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  char* scheme = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  bool http = scheme != nullptr && std::strcmp(scheme, "http") == 0;
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) return kHttpErrInvalidUrl;
  if (!http) return kHttpErrUnrecognizedScheme;

  d.easy = curl_easy_init();
  d.shared = ThreadMulti();
  d.multi = d.shared->multi;
  if (d.easy == nullptr || d.multi == nullptr) {
    d.Release();
    const int shortage = ShortageCodeNow();
    return shortage != 0 ? shortage : kHttpErrOutOfMemory;
  }
  CURL* e = d.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
  if (!options.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, options.proxy.c_str());
  std::vector<std::string> lines = {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"};
  lines.insert(lines.end(), options.extra_headers.begin(), options.extra_headers.end());
  for (const std::string& h : lines) {
    curl_slist* next = curl_slist_append(d.headers_list, h.c_str());
    if (next == nullptr) {
      d.Release();
      return kHttpErrOutOfMemory;
    }
    d.headers_list = next;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, d.headers_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &d);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &d);
  return 0;
}

int HttpTransfer::Start() {
  if (!impl_ || impl_->easy == nullptr) return kHttpErrInternal;
  Impl& d = *impl_;
  if (d.attached) return 0;
  if (const CURLMcode mc = curl_multi_add_handle(d.multi, d.easy); mc != CURLM_OK) {
    return mc == CURLM_OUT_OF_MEMORY ? kHttpErrOutOfMemory : kHttpErrInternal;
  }
  d.attached = true;
  d.last_activity = Clock::now();
  return 0;
}

int HttpTransfer::Send() {
  if (int rc = Start(); rc != 0) return rc;
  Impl& d = *impl_;
  // Waiting for other transfers before this call is not this one's stall.
  d.last_activity = Clock::now();
  d.window_bytes = 0;
  d.window_waited = Clock::duration{};
  d.Pump([&d] { return d.headers_done; });
  if (d.headers_too_large) return kHttpErrHeadersTooLarge;
  if (d.headers_done) return 0;
  return d.done_code != 0 ? d.done_code : kHttpErrInvalidServerResponse;
}

const std::string& HttpTransfer::raw_headers() const {
  static const std::string kEmpty;
  return impl_ ? impl_->raw_headers : kEmpty;
}

int HttpTransfer::Read(void* buf, size_t n, size_t* got) {
  *got = 0;
  if (!impl_ || !impl_->attached) return kHttpErrInternal;
  Impl& d = *impl_;
  if (n == 0) return 0;
  if (d.pending_size() == 0 && d.paused) {
    d.paused = false;
    d.last_activity = Clock::now();
    curl_easy_pause(d.easy, CURLPAUSE_CONT);  // may deliver bytes at once
  }
  d.Pump([&d] { return d.pending_size() > 0; });
  size_t take = std::min(n, d.pending_size());
  if (take > 0) {
    std::memcpy(buf, d.pending.data() + d.pending_off, take);
    d.pending_off += take;
    if (d.pending_off == d.pending.size()) {
      d.pending.clear();
      d.pending_off = 0;
    }
    *got = take;
    return 0;
  }
  return d.done_code;
}

void HttpTransfer::Close() {
  if (impl_) impl_->Release();
  impl_.reset();
}

std::string EncodeRequestTarget(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    return c > 0x20 && c < 0x7F && std::strchr("\"#<>\\^`{|}", c) == nullptr;
  });
}

}  // namespace doz
