#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/condition.h"
#include "common/mutex.h"

namespace Kestrova::TestSupport {

// One system-log line as the log writer sent it: "#<sequence> [<thread>] <contexts and text>".
struct SyslogLine {
  int priority;
  uint64_t sequence;
  std::string text;
};

// Receives the log writer's system-log lines in place of the system log (install `Record`
// with LoggingLib::SetSyslogFunctionForTest). With the gate closed, the writer thread stops
// inside its next system-log write until the gate opens again, so a test can act while the
// writer stands still. Every wait is bounded by `kBound`.
class SyslogCapture {
 public:
  static constexpr auto kBound = std::chrono::seconds(60);

  static SyslogCapture& Get();

  static void Record(int priority, const char* text);

  void Reset();
  void CloseGate();
  void OpenGate();

  // Waits until the writer thread stands at the closed gate.
  bool WaitUntilHeld();

  // Waits until a line whose text is `text` has arrived.
  bool WaitForText(const std::string& text);

  std::vector<SyslogLine> Lines();

 private:
  void Add(int priority, const char* text);

  template <class Predicate>
  bool WaitFor(Predicate predicate);

  Lockable<> sync_;
  std::vector<SyslogLine> lines_;
  bool gate_closed_ = false;
  bool held_ = false;
};

}  // namespace Kestrova::TestSupport
