// Runs a program as a child process and collects what it did.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProgramRun {
  std::string stdout_bytes;
  int exit_status = -1;  // -1 when it did not exit normally
  bool timed_out = false;
};

// Where the child's standard output goes: captured; closed; a device that
// is always full; a pipe whose reader has already gone; captured until the
// first whole line, when the reader goes; thrown away (/dev/null).
enum class ChildStdout {
  captured,
  closed,
  full_device,
  broken_pipe,
  reader_leaves_after_a_line,
  discarded
};

struct StartedProgram {
  pid_t pid = -1;      // -1 when it could not be started
  int output_fd = -1;  // read end of a pipe that ends (EOF) when the child
                       // does, carrying its standard output if captured;
                       // -1 for discarded output
};

// Starts argv[0] (searched on PATH when it holds no slash) with the rest of
// argv and extra "NAME=value" environment entries, standard output as out
// says, SIGPIPE at its default whatever this process does. Does not block.
StartedProgram start_program(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env,
                             ChildStdout out);

// Whether name is an executable in a directory of PATH. Does not block.
bool on_path(const std::string& name);

// Runs path with args and extra "NAME=value" environment entries, standard
// output captured, SIGPIPE at its default whatever this process does. Blocks
// until it ends or timeout_seconds pass (then it is killed and timed_out set).
ProgramRun run_program(const std::string& path,
                       const std::vector<std::string>& args,
                       const std::vector<std::string>& extra_env,
                       int timeout_seconds,
                       ChildStdout out = ChildStdout::captured);

// The newline-ended lines of text, without their newlines; a last line
// without one is left out.
std::vector<std::string> lines_of(const std::string& text);

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);
