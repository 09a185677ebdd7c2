#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Kestrova::Testing {

// A program started for a test, with its standard output and error read through pipes.
// Waiting is on the pipes and the process itself, never on a timer, with a generous bound.
class SpawnedProgram {
 public:
  // Starts `path` with `args` (argv[1]...) in `directory` ("" keeps the current one), with
  // `environment` ("NAME=value") added to the inherited environment.
  SpawnedProgram(const std::string& path, const std::vector<std::string>& args,
                 const std::string& directory = "",
                 const std::vector<std::string>& environment = {});
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;
  // Kills a child still running.
  ~SpawnedProgram();

  // Reads standard output until a full line equal to `line` has arrived; false on end of
  // output or after `bound`.
  bool WaitForLine(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(60));

  void Signal(int signal) const;

  // Reads both outputs to their end and reaps the child; returns its exit status, or
  // 128 + the signal number when a signal ended it.
  int Wait();

  const std::string& Output() const { return output_; }

  const std::string& Errors() const { return errors_; }

 private:
  bool ReadSome(std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int errors_fd_ = -1;
  std::string output_;
  std::string errors_;
  std::size_t scanned_ = 0;
};

// The directory of the built programs.
std::string BinaryDirectory();

}  // namespace Kestrova::Testing
