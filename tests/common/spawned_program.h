#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Kestrova::Testing {

// A program started for a test, with its standard output and error read through pipes.
// Waiting is on the pipes and the process itself, never on a timer, with a generous bound.
class SpawnedProgram {
 public:
  // Starts `path` with `args` (argv[1]...) in `directory` ("" keeps the current one), with
  // `environment` ("NAME=value") added to the inherited environment. With `pipe_input` its
  // standard input is a pipe that WriteInput feeds; otherwise it is inherited.
  SpawnedProgram(const std::string& path, const std::vector<std::string>& args,
                 const std::string& directory = "",
                 const std::vector<std::string>& environment = {}, bool pipe_input = false);
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;
  // Kills a child still running.
  ~SpawnedProgram();

  // Reads standard output until a full line equal to `line` has arrived; false on end of
  // output or after `bound`.
  bool WaitForLine(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(60));

  // Reads standard output until a full line starting with `prefix` has arrived and returns
  // the rest of that line; "" on end of output or after `bound`. For a program that prints
  // the address it listens on, such as "ACCEPT 127.0.0.1:40123".
  std::string WaitForLineStarting(const std::string& prefix,
                                  std::chrono::seconds bound = std::chrono::seconds(60));

  // Writes all of `bytes` to the standard input pipe, reading both outputs meanwhile so that
  // a program echoing what it gets never blocks the writer. False when the program stopped
  // reading or after `bound`.
  bool WriteInput(const std::string& bytes, std::chrono::seconds bound = std::chrono::seconds(60));

  // Closes the standard input pipe: the program reads its end.
  void CloseInput();

  // Reads standard output until `done` holds for all of it so far; false on end of output or
  // after `bound`.
  bool WaitForOutput(const std::function<bool(const std::string&)>& done,
                     std::chrono::seconds bound = std::chrono::seconds(60));

  // Sends `signal` to the child; does nothing once it has been reaped.
  void Signal(int signal) const;

  // Reads both outputs to their end and reaps the child; returns its exit status, or
  // 128 + the signal number when a signal ended it.
  int Wait();

  const std::string& Output() const { return output_; }

  // The child's process id, for reading its /proc entries while it runs.
  pid_t Pid() const { return pid_; }

  const std::string& Errors() const { return errors_; }

 private:
  // Waits up to `bound` for output (and, with `for_input`, for room in the input pipe) and
  // reads what arrived; false when nothing can arrive any more or nothing did in time.
  bool ReadSome(std::chrono::milliseconds bound, bool for_input = false);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int errors_fd_ = -1;
  std::string output_;
  std::string errors_;
  std::size_t scanned_ = 0;
};

// The directory of the built programs.
std::string BinaryDirectory();

}  // namespace Kestrova::Testing
