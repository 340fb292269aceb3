#pragma once

// Configuration and device files are read with plain blocking opens: a FIFO
// would wait for a writer forever, a device or a socket never ends. Such a
// path is refused before it is opened, with one line naming it.

#include <sys/types.h>

#include <string>

namespace tovak {

// "a directory", "a FIFO", "a socket", "a character device", "a block
// device"; nullptr for a regular file.
const char* specialFileKind(mode_t mode);

// For a path that exists and is not a regular file (symbolic links followed):
// "is a FIFO, not a regular file". Empty for a regular file and for a path
// that cannot be examined (the caller's open reports that in its own words).
std::string notRegularFile(const std::string& path);

}  // namespace tovak
