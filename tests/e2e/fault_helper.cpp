/*
 * Checks what a server leaves behind after a fault: open handles, busy commands, paths outside a
 * folder and changed files. OpenHandles and PathsOutside work on journal lines already read, taken
 * apart by Field, while the two waits ask the server again until it has settled. Their results
 * name what is still wrong and are empty otherwise. TreeDigest turns a folder into text, to be
 * taken before and after and compared.
 */
#include "e2e/fault_helper.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/e2e_helper.h"

namespace Kestrova::FaultTesting {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

// FNV-1a of the bytes, as 16 hexadecimal digits.
std::string Digest(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be sign-extended
    // and change the upper bits of the hash too.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  std::ostringstream text;
  text << std::hex << hash;
  return text.str();
}

}  // namespace

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the contents are written
  // out before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::string Field(const std::string& line, const std::string& key) {
  const std::string tag = key + "=";
  std::size_t at = line.rfind(tag, 0) == 0 ? 0 : line.find(" " + tag);
  if (at == std::string::npos) {
    return "";
  }
  // A match inside the line points at the space before the tag, which has to be skipped too.
  at += line[at] == ' ' ? tag.size() + 1 : tag.size();
  return line.substr(at, line.find(' ', at) - at);
}

// Replays the journal: a successful open adds an entry, a close removes it whatever its status,
// and a close without an open is ignored. The key holds the kind, so "open 7" and "opendir 7"
// stand side by side; a handle opened again keeps its latest path.
std::vector<std::string> OpenHandles(const std::vector<std::string>& journal) {
  // Handle numbers of files and of directories are counted apart: the two may coincide.
  std::map<std::string, std::string> open;
  for (const std::string& line : journal) {
    const std::string op = Field(line, "op");
    const bool ok = Field(line, "status") == "0x00000000";
    if ((op == "open" || op == "opendir") && ok) {
      open[op + " " + Field(line, "handle")] = Field(line, "path");
    } else if (op == "close") {
      open.erase("open " + Field(line, "handle"));
    } else if (op == "closedir") {
      open.erase("opendir " + Field(line, "handle"));
    }
  }
  std::vector<std::string> left;
  for (const auto& [handle, path] : open) {
    left.push_back(handle + " " + path);
  }
  return left;
}

std::vector<std::string> WaitForHandlesClosed(const Testing::FileServerProcess& server) {
  std::vector<std::string> left;
  // Each look replaces `left`, so after the bound it holds the handles of the last look. A journal
  // without opens passes at once.
  server.WaitForJournal("", [&left](const std::vector<std::string>& lines) {
    left = OpenHandles(lines);
    return left.empty();
  });
  return left;
}

std::string WaitForCommandsIdle(const Testing::FileServerProcess& server) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::string busy;
  do {
    // Starts afresh with each dump, so the result names only flows of the last one read.
    busy.clear();
    const std::string dump = server.Statistics();
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t equals = line.find("Command=");
      if (equals == std::string::npos) {
        continue;
      }
      // 8 is the length of "Command=": in "ReadCommand=0" the match is at 4 and the value starts
      // at 12.
      if (line.substr(equals + 8) != "0") {
        busy += line + "\n";
      }
    }
    // A dump without command flows: no command has run yet.
    if (!dump.empty() && busy.empty()) {
      return "";
    }
    if (dump.empty()) {
      busy = "no dump yet";
    }
    // The dump is a file the server rewrites every second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return busy;
}

std::vector<std::string> PathsOutside(const std::vector<std::string>& journal,
                                      const std::string& folder) {
  std::vector<std::string> outside;
  const auto inside = [&folder](const std::string& path) {
    // "-" passes as no path, but a field that is absent reads as "" and puts its line among those
    // outside. The slash keeps "/owner2" from taking in "/owner22/f"; `folder` itself must come
    // without one at its end.
    return path == "-" || path == folder || path.rfind(folder + "/", 0) == 0;
  };
  for (const std::string& line : journal) {
    if (Field(line, "op") == "mount") {
      continue;
    }
    if (!inside(Field(line, "path")) || !inside(Field(line, "path2"))) {
      outside.push_back(line);
    }
  }
  return outside;
}

std::string TreeDigest(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::filesystem::path& path = it->path();
    const std::string name = std::filesystem::relative(path, root).string();
    // Links are asked about first, because is_directory follows them: a link to a folder would
    // pass for the folder, and its target would go unrecorded.
    if (it->is_symlink()) {
      entries.push_back(name + " -> " + std::filesystem::read_symlink(path).string());
    } else if (it->is_directory()) {
      entries.push_back(name + "/");
    } else {
      entries.push_back(name + " " + Digest(Testing::ReadDisk(path)));
    }
  }
  // Directory iteration has no fixed order; without the sort, two digests of the same tree could
  // differ.
  std::sort(entries.begin(), entries.end());
  std::string digest;
  for (const std::string& entry : entries) {
    digest += entry + "\n";
  }
  return digest;
}

bool IsPrefix(const std::string& text, const std::string& whole) {
  return text.size() <= whole.size() && whole.compare(0, text.size(), text) == 0;
}

}  // namespace Kestrova::FaultTesting
