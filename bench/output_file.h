// The files a user names for an export: opened before the work, so an
// unwritable path is found at once, and closed with every write checked.
#pragma once

#include <cstdio>
#include <string>

// Opens path for writing; nullptr for an empty path. False when it cannot
// be opened, with a message on stderr naming the file.
bool open_output(const std::string& path, std::FILE*& file);

// Writes through write(file) and closes the file; false, with a message,
// when a write or the close failed. Nothing for a null file.
template <typename Write>
bool finish_output(std::FILE* file, const std::string& path, Write write) {
  if (file == nullptr) return true;
  bool ok = write(file);
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::fprintf(stderr, "tick_bench: cannot write %s\n", path.c_str());
  return ok;
}
