/*
 * Gives the statistics tests a watched directory to wait on, readers for dump files and builders
 * for configuration. Every wait ends up in WaitFor, which sorts inotify events into counts in
 * pending_ and consumes one count per successful wait, so an event that arrives during a wait for
 * another name is kept for later. WaitForDumpWith adds ReadFile and ParseDump to compare a dump
 * without its timestamp.
 */
#include "dump_directory_helper.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace Kestrova::StatisticLib::Testing {

namespace {

// The process id keeps parallel runs of the same test apart: test Foo in process 42 gets
// statistics_Foo_42. Within one test the name stays the same, so only one DumpDirectory may live
// at a time.
std::string FreshPath() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test_name = test != nullptr ? test->name() : "outside";
  return (std::filesystem::current_path() /
          ("statistics_" + test_name + "_" + std::to_string(getpid())))
      .string();
}

}  // namespace

DumpDirectory::DumpDirectory()
    : path_(FreshPath()), watch_fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  // Leftovers go before the watch is added, so their removal is not counted as an event.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
  if (watch_fd_ < 0 || inotify_add_watch(watch_fd_, path_.c_str(), IN_MOVED_TO | IN_DELETE) < 0) {
    std::abort();
  }
}

DumpDirectory::~DumpDirectory() {
  close(watch_fd_);
  // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool DumpDirectory::WaitForRenameOnto(const std::string& name, std::chrono::seconds bound) {
  return WaitFor(IN_MOVED_TO, name, std::chrono::steady_clock::now() + bound);
}

bool DumpDirectory::WaitForRemoval(const std::string& name, std::chrono::seconds bound) {
  return WaitFor(IN_DELETE, name, std::chrono::steady_clock::now() + bound);
}

std::string DumpDirectory::WaitForDumpWith(const std::string& name, const std::string& lines) {
  const auto deadline = std::chrono::steady_clock::now() + kDumpBound;
  std::string content;
  while (WaitFor(IN_MOVED_TO, name, deadline)) {
    // The file may already hold a later dump than the one whose event was consumed; the next event
    // then just reads it again.
    content = ReadFile(PathOf(name));
    if (ParseDump(content).other_lines == lines) {
      return content;
    }
  }
  ADD_FAILURE() << "no dump with\n" << lines << "last one:\n" << content;
  return content;
}

bool DumpDirectory::WaitFor(uint32_t mask, const std::string& name,
                            std::chrono::steady_clock::time_point deadline) {
  const std::pair<uint32_t, std::string> key(mask, name);
  for (;;) {
    // Checked before the deadline, so an event already counted satisfies even a wait whose time is
    // up.
    if (auto found = pending_.find(key); found != pending_.end() && found->second > 0) {
      --found->second;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd ready{watch_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides when to give
    // up.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = read(watch_fd_, buffer, sizeof(buffer));
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) {
        for (const uint32_t kind : {IN_MOVED_TO, IN_DELETE}) {
          if ((event->mask & kind) != 0) {
            ++pending_[{kind, std::string(event->name)}];
          }
        }
      }
      // Records vary in length: len covers the name with its null padding and is 0 for events
      // without a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

Dump ParseDump(const std::string& content) {
  static constexpr char kPrefix[] = "Timestamp=";
  Dump dump;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kPrefix, 0) == 0) {
      // sizeof counts the terminating null, so 11 - 1 skips the 10 characters of "Timestamp=".
      dump.timestamp = std::strtoll(line.c_str() + sizeof(kPrefix) - 1, nullptr, 10);
    } else {
      dump.other_lines += line + "\n";
    }
  }
  return dump;
}

Filters::ConfigNode StatisticElement(const std::string& dump_file, int period_seconds,
                                     std::vector<Filters::ConfigNode> more) {
  std::vector<Filters::ConfigNode> children = {
      Filters::TextElement("DumpFileName", dump_file),
      Filters::Element("DumpPeriod",
                       {Filters::TextElement("Seconds", std::to_string(period_seconds))})};
  for (Filters::ConfigNode& child : more) {
    children.push_back(std::move(child));
  }
  return Filters::Element("Statistic", std::move(children));
}

std::shared_ptr<Xml::Section> ProgramSection(std::vector<Filters::ConfigNode> children) {
  return Filters::BuildSection(Filters::Element("FrontEndServer", std::move(children)));
}

int64_t WallClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace Kestrova::StatisticLib::Testing
