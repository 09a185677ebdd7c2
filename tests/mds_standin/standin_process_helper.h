#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/free_port_helper.h"
#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"

// Programs of the server's module list started as processes for the metadata-server tests:
// stand-in metadata servers, and the programs that talk to them, all over TLS with the test
// certificates on loopback ports handed out by the kernel.
namespace Kestrova::Testing {

// The keys that every program of the server's module list needs: two threads, the text log
// on the standard output without time stamps, a listener on `port` (none for 0), the
// connection durations, TLS over the test certificates (clients and servers of CA 1) and a
// statistics dump to `dump` every second.
std::string CommonKeys(uint16_t port, const std::string& dump);

// Writes a configuration file whose program section `section` holds `keys`.
void WriteConfiguration(const std::string& path, const std::string& section,
                        const std::string& keys);

// Waits until the file at `path` (written by a rename over it, or in place) holds a line
// starting with `prefix` and returns that line; "" after `bound`. Waits on file-system events,
// not on a timer.
std::string WaitForFileLine(const std::string& path, const std::string& prefix,
                            std::chrono::seconds bound = std::chrono::seconds(60));

// How many lines of `text` contain `part`.
std::size_t CountLines(const std::string& text, const std::string& part);

// A program of the server's module list that listens on a port from the kernel: started with
// a configuration written by `write(port)` and deemed ready when its output holds `ready`. A
// port taken by someone else before the program bound it (0x9800DC) makes it try another.
// Null, with a test failure, when it does not get ready.
std::unique_ptr<SpawnedProgram> StartListening(const std::string& program,
                                               const std::string& config_path,
                                               const std::function<void(uint16_t)>& write,
                                               const std::string& ready, uint16_t* port);

// One stand-in metadata server process, its configuration and journal in `directory`.
class StandinProcess {
 public:
  // Starts the stand-in with its own keys `keys` (State, Fail, ...; the journal is added),
  // on `port` or, for 0, on a port from the kernel; waits until it answers.
  StandinProcess(const ScratchDir& directory, const std::string& name, const std::string& keys,
                 uint16_t port = 0);
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  ~StandinProcess();

  bool Started() const { return program_ != nullptr; }

  uint16_t Port() const { return port_; }

  // "127.0.0.1:<port>".
  std::string Address() const;

  // The journal's lines so far.
  std::vector<std::string> JournalLines() const;

  // The journal's whole lines written after byte `*offset`, which moves past them: a long run
  // reads each line once instead of the whole journal at every look.
  std::vector<std::string> JournalLinesAfter(std::uint64_t* offset) const;

  // Rewrites the stand-in's keys and sends SIGHUP; true once it logged the new settings.
  bool Reload(const std::string& keys);

  // SIGTERM; returns the exit status.
  int Stop();

  SpawnedProgram& Program() { return *program_; }

 private:
  void Write(const std::string& keys) const;

  const ScratchDir& directory_;
  const std::string name_;
  uint16_t port_ = 0;
  int loads_ = 0;
  std::unique_ptr<SpawnedProgram> program_;
};

}  // namespace Kestrova::Testing
