// The errno values the program's contracts name, on every system: the C
// library of Windows lacks a few POSIX ones, which are given values here
// that no Windows call returns (the Winsock codes of the same meaning).
// The Windows edition's build includes it in every file.
#pragma once

#include <cerrno>

#ifndef EDQUOT
#define EDQUOT 10069
#endif
#ifndef EHOSTDOWN
#define EHOSTDOWN 10064
#endif
#ifndef ENONET
#define ENONET 10050
#endif
