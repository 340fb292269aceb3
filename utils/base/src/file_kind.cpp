/*
 * Names the kind of a non-regular file from its stat mode and turns that into a message about a
 * path.
 */
#include "utils/base/include/file_kind.h"

#include <sys/stat.h>

namespace tovak {

const char* specialFileKind(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

std::string notRegularFile(const std::string& path) {
  struct stat st {};
  // An empty result means no complaint: a failed stat and a regular file both give it.
  if (::stat(path.c_str(), &st) != 0) return "";
  const char* kind = specialFileKind(st.st_mode);
  if (kind == nullptr) return "";
  return std::string("is ") + kind + ", not a regular file";
}

}  // namespace tovak
