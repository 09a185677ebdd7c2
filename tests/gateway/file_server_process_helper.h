#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scratch_dir_helper.h"
#include "common/spawned_program.h"
#include "mds_standin/standin_process_helper.h"
#include "test_client/test_client.h"

// The real front_end_server for end-to-end tests: started as a process over the stand-in
// plug-in, which serves a scratch folder and writes its journal there, listening with TLS (the
// build's test PKI, clients checked against CA 1) on 127.0.0.1 at a port the kernel just handed
// out (another one is tried when the server cannot bind it). Every log line goes to the
// standard output, without time stamps; the statistics are dumped to a file every second.
namespace Kestrova::Testing {

class FileServerProcess {
 public:
  struct Options {
    // Parameters for the stand-in after root and journal, such as "delay=stat:500".
    std::string plugin_params;
    // More elements of the program's section.
    std::string extra_configuration;
    // A program and its arguments that start the server, which follows them with its own
    // arguments: {"unshare", "-m", ...} runs it in a mount namespace of its own.
    std::vector<std::string> launcher{};
    // Added to the name of the server's folder, so that servers of one test may run at once.
    std::string folder_suffix{};
    // The least severity of the ordinary messages the server writes to its output.
    std::string log_severity = "Debug";
  };

  FileServerProcess();
  explicit FileServerProcess(Options options);
  FileServerProcess(const FileServerProcess&) = delete;
  FileServerProcess& operator=(const FileServerProcess&) = delete;
  // Kills a server still running and removes the folder.
  ~FileServerProcess();

  // Before Start: a stand-in metadata server (tools/mds_standin) is started first with `keys`
  // of its own ("" for none; "<Conflicts/>", "<Fail>LockFile:0x9800A0</Fail>", ...) and is the
  // server's only metadata server, found as main at the start. Without it the server lists a
  // port nobody listens on and has no metadata server.
  void UseMdsStandin(const std::string& keys = "") { mds_keys_ = keys; }

  // Before Start: a second front end of the cluster `first` serves, which is started and
  // outlives this one: the same root, and `first`'s stand-in metadata server as its only one.
  void JoinClusterOf(const FileServerProcess& first);

  // Starts the server (after the stand-in metadata server, when asked for) and waits until it
  // has registered its requests ("Started."). Fails the test (and returns false) when it never
  // does.
  bool Start();

  // Start's first step alone: the stand-in metadata server when asked for, a port that was
  // free a moment ago, the configuration, and the server process, without waiting for it. A
  // program of the test may take the port before the server binds it (see WaitUntilStarted).
  void Spawn();

  // Start's second step: waits until the server says "Started.". False when it never does;
  // with `taken_port` set to whether it ended because another program held its port.
  bool WaitUntilStarted(bool* taken_port = nullptr);

  // SIGTERM, then waits for the end: the exit status.
  int Stop();

  // Sends SIGTERM without waiting.
  void BeginStop() const;

  // Rewrites the configuration file with `extra_configuration` in place of the options' and
  // sends SIGHUP, without waiting for the server to read it.
  void Reconfigure(const std::string& extra_configuration);

  uint16_t Port() const { return port_; }

  // The configuration file the server was started with (and Reconfigure rewrites).
  std::filesystem::path ConfigurationFile() const { return directory_ / "config.xml"; }

  // The folder served as "/", and a file in it.
  const std::filesystem::path& Root() const { return root_; }

  // Writes `contents` to the file at `path` (relative to the root), making its folders.
  void WriteFile(const std::string& path, const std::string& contents) const;
  // Sets the modification time of the file at `path`, in seconds since the epoch.
  void SetModificationTime(const std::string& path, int64_t seconds) const;

  // The journal's lines so far, and those with "op=<op>" (and, when given, "path=<path> ").
  std::vector<std::string> JournalLines() const;
  std::vector<std::string> JournalLines(const std::string& op, const std::string& path = "") const;
  // Waits until `done` holds for the journal's lines of `op` (every line for ""): the journal is a
  // file the server's process writes, so it is read again every few milliseconds until then, or
  // false after a generous bound.
  bool WaitForJournal(const std::string& op,
                      const std::function<bool(const std::vector<std::string>&)>& done) const;

  // What the server wrote to its standard output so far, reading what has arrived meanwhile.
  const std::string& Output();
  // Reads the standard output until `done` holds for it; false after `bound`.
  bool WaitForOutput(const std::function<bool(const std::string&)>& done,
                     std::chrono::seconds bound = std::chrono::seconds(60));
  // Waits until lines holding `part` have been written `count` times in all.
  bool WaitForText(const std::string& part, std::size_t count = 1);
  // The statistics dump once it holds every one of `lines`; after the bound, the last dump
  // read, which lacks one of them. A line at 0 is written in one dump only (see
  // CommandsStillLive), so it is no line to wait for.
  std::string WaitForStatistics(const std::vector<std::string>& lines) const;

  // Waits for a statistics dump stamped after this call began in which none of `flows` (command
  // classes such as "ReadFileCommand") counts a live object, and returns "" then; after the
  // bound, the lines that still counted one in the last such dump, or a note that none was
  // written. The statistics write a flow that went back to 0 in one more dump and then leave it
  // out, and that one dump may be replaced before anybody reads it: a flow absent from a dump
  // written after the call counts nothing either.
  std::string CommandsStillLive(const std::vector<std::string>& flows) const;

  SpawnedProgram& Program() { return *server_; }

  // The stand-in metadata server of UseMdsStandin (started by Start): its journal lines
  // ("GetLockInfo name='u::f' lock=0x... -> 0x00000000 level=2"), Reload, Stop.
  StandinProcess& Mds() { return *mds_; }

  // The stand-in's journal lines that start with `type` ("LockFile", "UnlockFile", ...).
  std::vector<std::string> MdsJournal(const std::string& type) const;

  // A TLS client of the server presenting the test PKI's client `name` ("client_owner2", ...),
  // connected; null (and a test failure) when the connection fails.
  std::unique_ptr<TestClient::Client> Connect(
      const std::string& name,
      TestClient::TlsVersion version = TestClient::TlsVersion::Tls13) const;

  // The path of a file of the test PKI.
  static std::string PkiPath(const std::string& name);

  // The statistics dump as last written ("" before the first).
  std::string Statistics() const;

 private:
  void WriteConfiguration() const;

  Options options_;
  std::filesystem::path directory_;
  std::filesystem::path root_;
  uint16_t port_ = 0;
  std::unique_ptr<SpawnedProgram> server_;
  std::optional<std::string> mds_keys_;
  // The metadata server of the cluster joined (JoinClusterOf).
  std::string joined_mds_;
  std::unique_ptr<ScratchDir> mds_directory_;
  std::unique_ptr<StandinProcess> mds_;
};

// The lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part);

}  // namespace Kestrova::Testing
