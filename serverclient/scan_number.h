// Reading decimal numbers the way the "%d" conversion of scanf reads them
// (leading white space, an optional sign, digits), but without undefined
// behaviour on overflow: values beyond the type's range are clamped.
#pragma once

#include <cstdint>

namespace doz::scan {

// Reads one number at *p; on success advances *p past it and returns true.
bool ReadInt64(const char** p, int64_t* out);
bool ReadInt(const char** p, int* out);

}  // namespace doz::scan
