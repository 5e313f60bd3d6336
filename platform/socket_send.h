// Sending on a connected stream socket (the local web server's client
// connections), for code that writes replies without owning the socket.
#pragma once

#include <string_view>

namespace doz {

// One send call of `data` on `socket`; returns what send returns (the bytes
// sent, or -1 with errno set). A peer that has gone raises no signal.
long SocketSend(int socket, std::string_view data);

}  // namespace doz
