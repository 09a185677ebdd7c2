#include "e2e/e2e_helper.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace Kestrova::Testing {

std::string JournalField(const std::string& line, const std::string& key) {
  const std::string mark = key + "=";
  std::size_t at = line.rfind(mark, 0) == 0 ? 0 : line.find(" " + mark);
  if (at == std::string::npos) {
    return "";
  }
  at += at == 0 ? mark.size() : mark.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}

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
  // The dump is rewritten every second; a freed command shows at the next one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string pending;
  while (true) {
    std::istringstream dump(server.WaitForStatistics({}));
    pending.clear();
    std::size_t flows = 0;
    for (std::string line; std::getline(dump, line);) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos || !line.substr(0, equals).ends_with("Command")) {
        continue;
      }
      ++flows;
      if (line.substr(equals + 1) != "0") {
        pending += line + "\n";
      }
    }
    if (flows != 0 && pending.empty()) {
      return "";
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return flows == 0 ? "no command flow in the dump" : pending;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string WaitForFlows(const FileServerProcess& server, const std::vector<std::string>& flows) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    const std::string dump = server.WaitForStatistics({});
    bool all = true;
    for (const std::string& flow : flows) {
      all = all && dump.find("\n" + flow + "=") != std::string::npos;
    }
    if (all || std::chrono::steady_clock::now() > deadline) {
      return dump;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string ReadDisk(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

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

std::string Pattern(std::size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761U + 1;
  for (std::size_t at = 0; at < size; ++at) {
    // A small linear congruential generator: cheap, and never the same run twice in a file.
    state = state * 1664525U + 1013904223U;
    bytes[at] = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace Kestrova::Testing
