/*
 * Checks what ProcessLimits does to the process's file descriptor limits for different MaxFiles
 * values. Each table row runs in a child of its own, because the limits belong to the whole
 * process and an unprivileged process cannot raise a lowered hard limit again. The child sets
 * known limits, loads a small configuration section, calls Start and reads the limits back. It
 * returns an empty string when all is as wanted, or else a text that the parent's comparison
 * prints.
 */
#include "common/process_limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/child_process_helper.h"
#include "common/exception.h"

namespace Kestrova {
namespace {

using Testing::RunInChild;

// A failed open or read leaves 0, which the caller's assertion turns into a test failure.
rlim_t ReadNrOpen() {
  std::ifstream file("/proc/sys/fs/nr_open");
  rlim_t value = 0;
  file >> value;
  return value;
}

std::string Describe(const rlimit& limits) {
  return std::to_string(limits.rlim_cur) + "/" + std::to_string(limits.rlim_max);
}

TEST(ProcessLimitsTest, RaisesOnlyWhenTheSoftLimitFallsShort) {
  const rlim_t nr_open = ReadNrOpen();
  ASSERT_GT(nr_open, 2048u);
  // The table keeps only a pointer to this text, so the string has to outlive the rows.
  const std::string above_nr_open = std::to_string(nr_open + 1);
  constexpr const char* kSetFailed =
      "Failed to set the maximum file descriptor number that can be opened by this process: ";

  struct Row {
    const char* name;
    const char* max_files;  // null: no element
    rlimit before;
    rlimit after;
    bool fails;
  };

  // With 1024/2048 set beforehand, 1500 exceeds the soft limit and both limits become 1500, so the
  // hard one drops from 2048. 1024 or less changes nothing.
  const Row rows[] = {
      {"no element", nullptr, {1024, 2048}, {1024, 2048}, false},
      {"zero", "0", {1024, 2048}, {1024, 2048}, false},
      {"below the soft limit", "512", {1024, 2048}, {1024, 2048}, false},
      {"equal to the soft limit", "1024", {1024, 2048}, {1024, 2048}, false},
      {"raised, hard limit lowered to it", "1500", {1024, 2048}, {1500, 1500}, false},
      {"above nr_open", above_nr_open.c_str(), {1024, 2048}, {1024, 2048}, true},
      {"minus one is the largest value", "-1", {1024, 2048}, {1024, 2048}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunInChild([&row, kSetFailed]() -> std::string {
                if (setrlimit(RLIMIT_NOFILE, &row.before) != 0) {
                  return "cannot prepare the limits";
                }
                auto section = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
                if (row.max_files != nullptr) {
                  auto element = std::make_shared<Xml::Section>("MaxFiles", section);
                  element->AppendText(row.max_files);
                  section->AddChild(element);
                }
                ProcessLimits limits;
                limits.LoadConfiguration(*section);
                const Error error = InvokeCatchingError([&] { limits.Start(); });
                const std::string message = Trace::Render(error.GetMessage(), error.GetParams());
                // %1% is the system's refusal: raising past nr_open is never permitted.
                const bool refused = error.GetCode() == 0x980898 &&
                                     message.rfind(kSetFailed, 0) == 0 &&
                                     message.find(std::strerror(EPERM)) != std::string::npos;
                if (row.fails != refused) {
                  return "unexpected outcome: " + error.ToString();
                }
                // The limits are read back after a refusal too: a failed Start must leave
                // 1024/2048 in place.
                rlimit now{};
                getrlimit(RLIMIT_NOFILE, &now);
                if (now.rlim_cur != row.after.rlim_cur || now.rlim_max != row.after.rlim_max) {
                  return "limits " + Describe(now) + ", want " + Describe(row.after);
                }
                return "";
              }),
              "");
  }
}

}  // namespace
}  // namespace Kestrova
