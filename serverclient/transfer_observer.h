// Watching a download while it runs. The download path calls the three
// hooks of the observer it was given (DownloadLimits::observer), on the
// thread that runs the transfer, in this order:
//
//   Begin(server, expected)    a request for the file goes to `server`
//   Bytes(received, total)     after each piece of the body is written
//   End(result)                once, when the transfer is over, whole or not
//
// A second attempt (the backup server) is a new Begin ... End on the same
// observer. Several transfers may run at once, each with its own observer.
// The hooks must be quick (Bytes runs for every piece of the body) and must
// not throw; they change nothing about the transfer.
#pragma once

#include <cstdint>
#include <string>

#include "serverclient/http_request.h"

namespace doz {

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // `expected`: the size the inbox announced, 0 when unknown.
  virtual void Begin(const std::string& server, int64_t expected) = 0;
  // `received` body bytes are on their way to disk; `total` is the declared
  // length (else the expected size; 0 when unknown).
  virtual void Bytes(int64_t received, int64_t total) = 0;
  // How the transfer ended (FailureInWords(server, result) says why it
  // failed).
  virtual void End(const HttpResult& result) = 0;
};

}  // namespace doz
