/*
 * Judges a running or stopped file server from outside its process, through its journal,
 * statistics dump, files, resident memory, heap log and answers to requests. The checks on
 * handles, command flows and file bytes come back empty when all is well, and otherwise hold the
 * text of the fault. Waits that poll here are bounded at 30 seconds on the steady clock. For the
 * live heap, the server must start with Setting() in its environment; Mark() then picks a line of
 * the log, and PeakSinceMark() reads the log again from that line on.
 */
#include "e2e/e2e_helper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/live_heap_log.h"
#include "test_client/file_server_requests.h"

namespace Kestrova::Testing {

// The key matches only at the start of the line or after a space, with its "=" included, so "path"
// finds neither "path2=" nor the end of a longer key. In "op=open handle=7" the key "handle" is
// found at the space at 7, and its value starts at 7 + 8 = 15. A value ends at the next space.
std::string JournalField(const std::string& line, const std::string& key) {
  const std::string mark = key + "=";
  std::size_t at = line.rfind(mark, 0) == 0 ? 0 : line.find(" " + mark);
  if (at == std::string::npos) {
    return "";
  }
  at += at == 0 ? mark.size() : mark.size() + 1;
  // For the last field find gives npos; the count is then far too large and substr cuts it to the
  // rest of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// One pass keeps the handles open at each point, with the index of the line that opened them. A
// close counts whatever its status, an open only when it succeeded.
std::vector<std::string> UnpairedHandles(const std::vector<std::string>& journal) {
  // Files and directories are counted apart: the plug-in may number them from one space or
  // from two.
  std::map<std::pair<bool, std::string>, std::size_t> open;
  std::vector<std::string> faults;
  bool unmounted = false;
  for (std::size_t index = 0; index < journal.size(); ++index) {
    const std::string& line = journal[index];
    const std::string op = JournalField(line, "op");
    if (unmounted) {
      // A close that comes this late is a fault itself and is not paired, so its handle is also
      // listed as never closed.
      faults.push_back("after the unmount: " + line);
      continue;
    }
    if (op == "umount") {
      unmounted = true;
      continue;
    }
    const bool ok = JournalField(line, "status") == "0x00000000";
    const bool directory = op == "opendir" || op == "closedir";
    const std::pair<bool, std::string> key{directory, JournalField(line, "handle")};
    if ((op == "open" || op == "opendir") && ok) {
      // emplace leaves an existing entry alone: the index stays that of the first open, and one
      // close then settles both.
      if (!open.emplace(key, index).second) {
        faults.push_back("opened again before its close: " + line);
      }
    } else if (op == "close" || op == "closedir") {
      if (open.erase(key) == 0) {
        faults.push_back("closed without an open: " + line);
      }
    }
  }
  for (const auto& [key, index] : open) {
    faults.push_back("never closed: " + journal[index]);
  }
  return faults;
}

std::string CommandFlowsNotBackToZero(const FileServerProcess& server) {
  // The statistics keep a flow while it counts and write it once more at 0 before they drop
  // it: in a dump written after this call began, a command flow that is absent or at 0 has no
  // live command. The dump is rewritten every second.
  const int64_t asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string pending = "no dump written since the check began";
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream dump(server.WaitForStatistics({}));
    // Stays 0 when the dump has no Timestamp line, so such a dump counts as too old.
    int64_t written = 0;
    std::string live;
    for (std::string line; std::getline(dump, line);) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) {
        continue;
      }
      const std::string name = line.substr(0, equals);
      if (name == "Timestamp") {
        written = std::stoll(line.substr(equals + 1));
      } else if (name.ends_with("Command") && line.substr(equals + 1) != "0") {
        live += line + "\n";
      }
    }
    // An older dump proves nothing, even with every flow at 0: a command may have started after
    // it. It leaves `pending` as it was, so the result tells of the last dump that was new enough.
    if (written >= asked) {
      if (live.empty()) {
        return "";
      }
      pending = live;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pending;
}

// Counts newlines, so a last line still being written is not a call yet: "a\nb\nc" gives 2. A
// journal that cannot be opened gives 0.
std::size_t PluginCalls(const FileServerProcess& server) {
  std::ifstream journal(server.ConfigurationFile().parent_path() / "journal.log", std::ios::binary);
  std::vector<char> block(1 << 20);
  std::size_t lines = 0;
  while (journal) {
    // The last read usually comes up short and fails the stream, which ends the loop, but gcount
    // still tells how many bytes of the block are new; beyond them lie those of the block before.
    journal.read(block.data(), static_cast<std::streamsize>(block.size()));
    const char* at = block.data();
    const char* const end = at + journal.gcount();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
      ++lines;
      at = static_cast<const char*>(found) + 1;
    }
  }
  return lines;
}

std::string ReadDisk(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One comparison with `sent` serves both checks, since `acknowledged` is its prefix. With "abc"
// acknowledged of "abcde" sent, a file of "abcd" passes; "abX" differs at 2, below 3, and has lost
// bytes; "abcX" differs at 3, below its own size of 4, and holds a byte nobody sent.
std::string FileHoldsAcknowledged(const std::filesystem::path& file,
                                  const std::string& acknowledged, const std::string& sent) {
  const std::string held = ReadDisk(file);
  std::size_t differs = 0;
  const std::size_t common = std::min(held.size(), sent.size());
  while (differs < common && held[differs] == sent[differs]) {
    ++differs;
  }
  std::ostringstream fault;
  if (held.size() < acknowledged.size() || differs < acknowledged.size()) {
    fault << file << " lost acknowledged bytes: holds " << held.size() << " bytes, "
          << acknowledged.size() << " acknowledged, first difference at " << differs;
  } else if (held.size() > sent.size() || differs < held.size()) {
    fault << file << " holds bytes nobody sent: " << held.size() << " bytes, " << sent.size()
          << " sent, first difference at " << differs;
  }
  return fault.str();
}

// The same seed gives the same bytes, and a shorter size gives the start of a longer one. The
// arithmetic is unsigned, so it wraps modulo 2^32. Seed 0 starts from state 1, whose first step is
// 1015568748, with the top byte 60.
std::string Pattern(std::size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761U + 1;
  for (std::size_t at = 0; at < size; ++at) {
    // A small linear congruential generator: cheap, and never the same run twice in a file.
    state = state * 1664525U + 1013904223U;
    // The top byte is taken because the low bits of such a generator repeat soonest: the lowest
    // one merely alternates.
    bytes[at] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// `done` runs on the caller's thread, at least once, and before the clock is looked at, so a
// condition met during the last sleep still counts. A call of `done` that blocks is not cut short.
bool PollUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // The kernel gives this figure in kB: "VmRSS: 2048 kB" becomes 2097152. stoull skips the
      // blanks before the number and stops at the unit.
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

uint64_t TakeLock(TestClient::Client& client, const std::string& path, uint8_t type) {
  const auto answer = TestClient::LockFile(client, path, "", 0, type);
  // An EXPECT lets the test go on, so a caller that cannot work without the lock must check for 0
  // itself.
  EXPECT_TRUE(answer && answer->code == 0 && answer->value)
      << path << ": " << (answer ? std::to_string(answer->code) : client.LastError());
  return answer && answer->value ? *answer->value : 0;
}

std::optional<uint32_t> CreateOrReplace(TestClient::Client& client, const std::string& path,
                                        uint64_t lock, const std::string& data, bool replace) {
  const std::optional<TestClient::WriteFileAnswer> answer =
      replace ? TestClient::ReplaceFile(client, path, "", lock, data)
              : TestClient::CreateFile(client, path, "", lock, data);
  if (!answer) {
    return std::nullopt;
  }
  // A refused start decides the result; only after an accepted one does the final code count.
  return answer->start.code != 0 ? std::optional<uint32_t>(answer->start.code) : answer->final_code;
}

std::optional<uint32_t> AppendOnNewConnection(const FileServerProcess& server,
                                              const std::string& path, uint64_t lock,
                                              const std::string& data) {
  const std::unique_ptr<TestClient::Client> appender = server.Connect("client_owner2");
  if (!appender) {
    return std::nullopt;
  }
  const auto begun = TestClient::BeginAppendFile(*appender, "", path, lock, 0);
  if (!begun || begun->code != 0) {
    return begun ? std::optional<uint32_t>(begun->code) : std::nullopt;
  }
  TestClient::AppendStream stream(*appender);
  if (!stream.Data(data) || !stream.Flush()) {
    return std::nullopt;
  }
  // Answers carry offsets in the file, not counts of this append: 50 bytes begun at offset 100 are
  // covered from 150 on, and an answer of 128 is not enough.
  const uint64_t end = begun->start_offset + data.size();
  std::optional<uint32_t> result;
  const bool answered =
      stream.WaitUntil([&](const std::vector<TestClient::AppendAnswer>& answers, bool) {
        for (const TestClient::AppendAnswer& answer : answers) {
          if (answer.type == 0) {
            // An error wins over an offset in the same batch, whichever comes first: it overwrites
            // a 0, while an offset only fills an empty result.
            result = static_cast<uint32_t>(answer.value);
          } else if (answer.value >= end && !result) {
            result = 0;
          }
        }
        return result.has_value();
      });
  return answered ? result : std::nullopt;
}

bool ServerLiveHeap::IsWritten() {
  // Asked in the test's own process, so the answer holds for a server of the same build.
  return LiveHeapLog::IsAvailable();
}

ServerLiveHeap::ServerLiveHeap(std::filesystem::path log) : log_(std::move(log)) {}

std::string ServerLiveHeap::Setting() const {
  return "KESTROVA_LIVE_HEAP_LOG=" + log_.string();
}

std::vector<ServerLiveHeap::Line> ServerLiveHeap::Lines() const {
  std::ifstream file(log_);
  std::vector<Line> lines;
  std::string text;
  // getline also returns a last line without its newline: that one may be cut short.
  while (std::getline(file, text) && !file.eof()) {
    std::istringstream fields(text);
    Line line{};
    // A line without two numbers is left out and takes no index.
    if (fields >> line.live >> line.peak) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::optional<uint64_t> ServerLiveHeap::Mark() {
  // The line being written at the call may hold samples from before it; the one after does
  // not. Lines come every 10 ms; the bound is for a server starved of CPU.
  const std::size_t before = Lines().size();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<Line> lines = Lines();
  while (lines.size() < before + 2) {
    if (std::chrono::steady_clock::now() > bound) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = Lines();
  }
  mark_ = lines.size() - 1;
  return lines.back().live;
}

uint64_t ServerLiveHeap::PeakSinceMark() const {
  if (!mark_) {
    return 0;
  }
  const std::vector<Line> lines = Lines();
  // The mark counts with its live bytes, not its peak, which may date from before its sample. A
  // mark of live 100 and peak 180, followed by a line with peak 130, gives 130.
  uint64_t peak = lines.at(*mark_).live;
  for (std::size_t index = *mark_ + 1; index < lines.size(); ++index) {
    peak = std::max(peak, lines[index].peak);
  }
  return peak;
}

}  // namespace Kestrova::Testing
