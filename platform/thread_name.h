// Gives the calling thread the name the system shows for it (ps -L, top -H
// and debuggers on Linux, where the first 15 bytes are kept; Process
// Explorer, debuggers and crash dumps on Windows). Internal to platform/.
#pragma once

#include <string>

namespace doz {

void NameThisThread(const std::string& name);

}  // namespace doz
