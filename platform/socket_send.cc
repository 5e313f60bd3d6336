/*
 * MSG_NOSIGNAL makes a gone peer give -1 with EPIPE instead of SIGPIPE.
 */
#include "platform/socket_send.h"

#include <sys/socket.h>

namespace doz {

long SocketSend(int socket, std::string_view data) {
  return static_cast<long>(::send(socket, data.data(), data.size(), MSG_NOSIGNAL));
}

}  // namespace doz
