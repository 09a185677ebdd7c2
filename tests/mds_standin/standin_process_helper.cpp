/*
 * Starts programs as child processes for tests and waits for them through their output and files.
 * StartListening picks a port, calls back to have the configuration written for it, then starts
 * the program and looks for a ready text. StandinProcess supplies that callback and later uses the
 * same Write to reload. Two fields tie the steps together: port_ must be set before Write, which
 * puts it into the listener key, and loads_ counts how often the ready text should have been
 * logged so far.
 */
#include "mds_standin/standin_process_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "ssl/test_pki_helper.h"

namespace Kestrova::Testing {
namespace {

// Holds for each wait on its own, so a start that needs several attempts may take a multiple of
// it.
constexpr auto kBound = std::chrono::seconds(60);

}  // namespace

// Returns bare elements without an enclosing section, so that a caller can append its own keys
// before WriteConfiguration wraps the whole. The paths go in as they are and must not hold
// characters that are special in XML.
std::string CommonKeys(uint16_t port, const std::string& dump) {
  std::ostringstream keys;
  keys << "<ThreadCount>2</ThreadCount>"
          "<LoggingSettings><Cout><WithTimestamp>0</WithTimestamp></Cout></LoggingSettings>";
  if (port != 0) {
    keys << "<InternetInterface>127.0.0.1:" << port << "</InternetInterface>";
  }
  keys << "<KeepConnectionTime><Seconds>60</Seconds></KeepConnectionTime>"
          "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>"
          "<Security><CertificatePath>"
       << TestPkiPath("server.pem")
       << "</CertificatePath>"
          "<CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>"
          "<CheckFiles><Pair><Certificate>"
       << TestPkiPath("ca1.crt") << "</Certificate><RevocationList>" << TestPkiPath("ca1.crl")
       << "</RevocationList></Pair></CheckFiles></Security>"
          "<Statistic><DumpFileName>"
       << dump
       << "</DumpFileName><DumpPeriod><Seconds>1</Seconds></DumpPeriod>"
          "<Filter><Chain><Last/></Chain></Filter></Statistic>";
  return keys.str();
}

void WriteConfiguration(const std::string& path, const std::string& section,
                        const std::string& keys) {
  // Written aside and moved over, so that a program reading it on SIGHUP never sees half.
  const std::string temporary = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename below.
  std::ofstream(temporary) << "<KestrovaSystemConfiguration><" << section << ">" << keys << "</"
                           << section << "></KestrovaSystemConfiguration>\n";
  // Both names lie in one directory, hence on one file system, where rename replaces the target in
  // a single step.
  std::rename(temporary.c_str(), path.c_str());
}

std::string WaitForFileLine(const std::string& path, const std::string& prefix,
                            std::chrono::seconds bound) {
  // Reads the file from its start at every look; a file that does not exist yet gives "" like one
  // without the line.
  const auto find = [&]() -> std::string {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind(prefix, 0) == 0) {
        return line;
      }
    }
    return "";
  };
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify there is nothing to wait on, so the file gets a single look.
  if (fd < 0) {
    return find();
  }
  // The directory is watched, not the file: a rename puts a new inode under the name, and the file
  // may not exist yet. Changes to its neighbours wake the loop too and only cost another look.
  inotify_add_watch(fd, std::filesystem::path(path).parent_path().c_str(),
                    IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // This look must come after the watch is set. A line written earlier is found here and a later
  // one raises an event; in the other order a change in between would go unnoticed.
  std::string found = find();
  while (found.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // A timeout and a failed poll both end the wait, after one last look.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
      found = find();
      break;
    }
    // Consume the events seen so far; the next wait is for a later change.
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so read fails once the queue is empty instead of hanging
    // here.
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
    found = find();
  }
  close(fd);
  return found;
}

// A line counts once however often it holds `part`: "a a", "b", "a" give 2 for "a".
std::size_t CountLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(part) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::unique_ptr<SpawnedProgram> StartListening(const std::string& program,
                                               const std::string& config_path,
                                               const std::function<void(uint16_t)>& write,
                                               const std::string& ready, uint16_t* port) {
  // Taken before the loop, which overwrites *port: a port given by the caller is tried once and
  // never exchanged.
  const bool fixed = *port != 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!fixed) {
      *port = FreeLoopbackPort();
    }
    write(*port);
    auto started =
        std::make_unique<SpawnedProgram>(BinaryDirectory() + "/" + program,
                                         std::vector<std::string>{"--config-file=" + config_path});
    if (started->WaitForOutput(
            [&ready](const std::string& output) { return output.find(ready) != std::string::npos; },
            kBound)) {
      return started;
    }
    // SIGKILL cannot be caught, so a program that hangs still ends and can be waited for.
    started->Signal(SIGKILL);
    started->Wait();
    const std::string said = started->Output() + started->Errors();
    // Only a port lost to another process is worth a new attempt; any other failure would repeat
    // itself.
    if (fixed || said.find("E:9800DC") == std::string::npos) {
      ADD_FAILURE() << program << " did not get ready:\n" << said;
      return nullptr;
    }
  }
  ADD_FAILURE() << "no free port after five tries";
  return nullptr;
}

StandinProcess::StandinProcess(const ScratchDir& directory, const std::string& name,
                               const std::string& keys, uint16_t port)
    : directory_(directory), name_(name), port_(port) {
  // The load at start logs the text once, so the first Reload waits for the second occurrence.
  loads_ = 1;
  program_ = StartListening(
      "mds_standin", directory_.PathOf(name_ + ".xml"),
      [this, &keys](uint16_t chosen) {
        port_ = chosen;
        Write(keys);
      },
      "MdsStandin: Settings loaded.", &port_);
}

// program_ is null after a failed start and after Stop, and then nothing is left to signal.
StandinProcess::~StandinProcess() {
  if (program_ != nullptr) {
    program_->Signal(SIGTERM);
    program_->Wait();
  }
}

std::string StandinProcess::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> StandinProcess::JournalLines() const {
  std::vector<std::string> lines;
  std::ifstream journal(directory_.PathOf(name_ + ".journal"));
  std::string line;
  while (std::getline(journal, line)) {
    lines.push_back(line);
  }
  return lines;
}

// With "ab\ncd" in the journal and an offset of 0 this returns "ab" and moves the offset to 3;
// "cd" follows once its newline is there. Binary mode keeps the offset equal to the bytes in the
// file.
std::vector<std::string> StandinProcess::JournalLinesAfter(std::uint64_t* offset) const {
  std::vector<std::string> lines;
  std::ifstream journal(directory_.PathOf(name_ + ".journal"), std::ios::binary);
  journal.seekg(static_cast<std::streamoff>(*offset));
  std::string line;
  // A last line without its newline is still being written: it is read next time.
  while (std::getline(journal, line) && !journal.eof()) {
    *offset += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Needs a running program. The new keys are in place before the signal, and the wait counts
// occurrences over the whole output, because the text of earlier loads is still in it.
bool StandinProcess::Reload(const std::string& keys) {
  Write(keys);
  program_->Signal(SIGHUP);
  const std::size_t loads = static_cast<std::size_t>(++loads_);
  return program_->WaitForOutput(
      [loads](const std::string& output) {
        return CountLines(output, "MdsStandin: Settings loaded.") >= loads;
      },
      kBound);
}

// Call it only while the program runs. Afterwards Started() is false, Program() must not be used
// and the destructor does nothing.
int StandinProcess::Stop() {
  program_->Signal(SIGTERM);
  const int status = program_->Wait();
  program_.reset();
  return status;
}

void StandinProcess::Write(const std::string& keys) const {
  WriteConfiguration(directory_.PathOf(name_ + ".xml"), "MdsStandin",
                     CommonKeys(port_, directory_.PathOf(name_ + "_statistics.txt")) + keys +
                         "<Journal>" + directory_.PathOf(name_ + ".journal") + "</Journal>");
}

}  // namespace Kestrova::Testing
