/*
 * Opens an export file for writing, emptying an existing one, and counts an empty path as success
 * without a file.
 */
#include "output_file.h"

#include <cerrno>
#include <cstring>

bool open_output(const std::string& path, std::FILE*& file) {
  file = nullptr;
  if (path.empty()) return true;
  file = std::fopen(path.c_str(), "w");
  if (file != nullptr) return true;
  std::fprintf(stderr, "tick_bench: cannot write %s: %s\n", path.c_str(),
               std::strerror(errno));
  return false;
}
