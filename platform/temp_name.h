// Names nobody can predict, for files under way: so no other user can put
// a link (or a file of their own) at the name first.
#pragma once

#include <string>
#include <string_view>

namespace doz {

// Decimal digits nobody can predict (from the system's random source).
std::string UnpredictableDigits();

// The name of a file under way beside the file `name` (a name, not a
// path): `name`, ".tmp" and unpredictable digits, as many as keep it within
// the file system's 255 characters (16 for most names, at least 7); a name
// too long for that gets ".tmp" and 16 digits alone. Either way it ends in
// ".tmp<digits>", which the leftover sweeps know.
std::string TempNameBeside(std::string_view name);

}  // namespace doz
