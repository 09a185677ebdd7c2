#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/file_server_process_helper.h"
#include "test_client/test_client.h"

// The checks every end-to-end row ends with, whatever it did on the wire: the plug-in saw every
// handle it handed out closed again exactly once, every command the server made has been freed
// (its statistics flow is back at 0), and the files hold exactly the bytes that were
// acknowledged and nothing their clients did not send.
namespace Kestrova::Testing {

// Pairs, in journal order, each successful open and opendir with the close or closedir of its
// handle. Returns one line per fault (a handle closed that was not open, a handle opened twice
// without a close between, a handle still open at the end, any call after the unmount); empty
// when every handle was closed once. Read it once the server has stopped: the lock table keeps
// its handles open until then.
std::vector<std::string> UnpairedHandles(const std::vector<std::string>& journal);

// Waits (bounded) until a statistics dump written after the call shows no command flow
// ("...Command=<n>") above 0 (the statistics drop a flow once it is back at 0) and returns "",
// or, after the bound, the flows still counting, one "name=value" per line.
std::string CommandFlowsNotBackToZero(const FileServerProcess& server);

// The plug-in calls `server` has made so far: the lines of the stand-in's journal, counted a
// block at a time (the journal of a long row holds millions of lines, read many times).
std::size_t PluginCalls(const FileServerProcess& server);

// The bytes of a file on disk ("" when it cannot be read).
std::string ReadDisk(const std::filesystem::path& file);

// "" when the file at `file` holds `acknowledged` followed by at most the rest of `sent`
// (`acknowledged` is a prefix of `sent`): every acknowledged byte is there, and no byte its
// client did not send. Otherwise what differs, with the first differing offset.
std::string FileHoldsAcknowledged(const std::filesystem::path& file,
                                  const std::string& acknowledged, const std::string& sent);

// Bytes of `size` that differ from offset to offset and from `seed` to `seed`, so that a byte
// moved, lost or doubled shows.
std::string Pattern(std::size_t size, uint32_t seed);

// The value of "key=" in a plug-in journal line ("" when absent).
std::string JournalField(const std::string& line, const std::string& key);

// Checks `done` every millisecond until it holds (true) or a bound generous for a loaded machine
// has passed (false): for what a server process writes with no answer to wait for (its files,
// its journals).
bool PollUntil(const std::function<bool()>& done);

// The resident memory of process `pid` in bytes (0 when it cannot be read).
uint64_t ResidentBytes(pid_t pid);

// The lock id LockFile answers for `path` (no sub, no lock of its own) at level `type`; 0, with
// a test failure, when it is refused or the connection fails.
uint64_t TakeLock(TestClient::Client& client, const std::string& path, uint8_t type);

// A whole CreateFile of `data` at `path` (no sub) under `lock`, or a ReplaceFile with `replace`:
// the code that refused its start, or its final code; nullopt when the connection failed.
std::optional<uint32_t> CreateOrReplace(TestClient::Client& client, const std::string& path,
                                        uint64_t lock, const std::string& data,
                                        bool replace = false);

// An AppendFile of `data` at `path` (no sub) under `lock`, on a connection of its own to
// `server` as client_owner2, since an append stream ends only with its connection: the code that
// refused it or the error that ended it, or 0 once an answer's offset covers every byte of
// `data`; nullopt when the connection failed or no answer came within the stream's bound.
std::optional<uint32_t> AppendOnNewConnection(const FileServerProcess& server,
                                              const std::string& path, uint64_t lock,
                                              const std::string& data);

// The live heap of a server process as its sanitizer's allocator counts it: the blocks the
// server holds, without what the allocator keeps for itself (caches, quarantine, shadow), which
// outgrows them in those builds. It lets a row bound the memory a server holds in the builds CI
// runs. The server writes it, in sanitizer builds only, when its environment holds Setting()
// (common/live_heap_log.h): a line every 10 ms with the live bytes then and the most of them
// in those 10 ms. One thread.
class ServerLiveHeap {
 public:
  // Whether this build's server writes the log; where it does not, a row bounds the resident
  // size instead or only shows it.
  static bool IsWritten();

  // `log`: a file in a folder of the test's that does not exist yet; the server makes it.
  explicit ServerLiveHeap(std::filesystem::path log);

  // "KESTROVA_LIVE_HEAP_LOG=<log>", for a launcher such as {"/usr/bin/env", Setting()}.
  std::string Setting() const;

  // Waits (bounded) for a line written wholly after the call, makes it the mark and returns
  // its live bytes; nullopt, and no mark, when none comes within the bound.
  std::optional<uint64_t> Mark();

  // The most live bytes the server held since the mark, as far as the lines written so far
  // show (the mark's own figure at least); 0 before a Mark.
  uint64_t PeakSinceMark() const;

 private:
  struct Line {
    uint64_t live;
    uint64_t peak;
  };

  // The whole lines written so far (a line still being written is left out).
  std::vector<Line> Lines() const;

  std::filesystem::path log_;
  std::optional<std::size_t> mark_;
};

}  // namespace Kestrova::Testing
