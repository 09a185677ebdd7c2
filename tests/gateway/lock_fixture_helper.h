#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "common/thread_pool_helper.h"
#include "fake_fesfs_helper.h"
#include "gateway/front_end_server.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova::Testing {

// Collects the answers of completions by key, each answer kept in arrival order.
class Answers {
 public:
  FrontendServer::Completion Make(const std::string& key) {
    return [this, key](const Error& error) {
      const std::lock_guard<std::mutex> lock(mutex_);
      answers_[key].push_back(error);
      ++total_;
      changed_.notify_all();
    };
  }

  // Waits (bounded) until `count` answers have arrived in all.
  bool WaitForTotal(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kEventTimeout, [&] { return total_ >= count; });
  }

  std::vector<Error> Of(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = answers_.find(key);
    return found != answers_.end() ? found->second : std::vector<Error>{};
  }

  // The one answer of `key`: "" for success, else the rendered message after the error's
  // header; "<none>" or "<n answers>" when it was not answered exactly once.
  std::string Text(const std::string& key) {
    const std::vector<Error> errors = Of(key);
    if (errors.size() != 1) {
      return errors.empty() ? "<none>" : "<" + std::to_string(errors.size()) + " answers>";
    }
    return Message(errors.front());
  }

  std::size_t Total() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }

  // "" for success, else the formatted message of `error` (its header cut off).
  static std::string Message(const Error& error) {
    if (!error) {
      return "";
    }
    const std::string text = error.ToString();
    const std::size_t end = text.find(") ");
    return end == std::string::npos ? text : text.substr(end + 2);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Error>> answers_;
  std::size_t total_ = 0;
};

// A started pool, a log writer sending every severity to the capture, and a configured module
// calling the fake plug-in through the open gate. One worker by default, so that Drain
// returns once everything posted so far, and what it posted in turn, has run.
class LockFixture : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    pool_ = std::make_unique<StartedThreadPool>(Workers());
    server_ = std::make_unique<FrontendServer>();
    server_->LoadConfiguration(*TestSupport::BuildSection(
        {"FrontEndServer",
         "",
         {{"FesfsPluginPath", "unused"}, {"LocksTimeout", "", {{"Milliseconds", "50"}}}}}));
    server_->SetFesfsForTest(fake_.GetMount());
    GetFesfsCallGate().Open();
  }

  void TearDown() override {
    server_.reset();
    GetFesfsCallGate().Close();
    pool_.reset();
    CapturedSyslogTest::TearDown();
  }

  virtual std::size_t Workers() const { return 1; }

  void SetLocksTimeout(std::chrono::milliseconds timeout) {
    server_->Reconfigure(*TestSupport::BuildSection(
        {"FrontEndServer",
         "",
         {{"LocksTimeout", "", {{"Milliseconds", std::to_string(timeout.count())}}}}}));
  }

  // Returns once the tasks posted so far, and the tasks those post, have run (one worker: a
  // task posted by a worker runs before the one posted here).
  void Drain() {
    for (int round = 0; round < 3; ++round) {
      CountDown ran(1);
      GetExecutionPool()->Post([&ran] { ran.Arrive(); });
      ASSERT_TRUE(ran.Wait());
    }
  }

  // Admits an operation and waits for its answer: "" or the error's message.
  std::string Admit(const std::string& name, LockLevel level, std::shared_ptr<void>& token) {
    Answers answers;
    server_->StartIO(FileName(name), level, &token, answers.Make("a"));
    EXPECT_TRUE(answers.WaitForTotal(1));
    return answers.Text("a");
  }

  // The running counts of `name`, or {} when it has no entry.
  std::vector<int> Running(const std::string& name) {
    const auto state = server_->GetFileStateForTest(FileName(name));
    if (!state) {
      return {};
    }
    return {state->running[0], state->running[1], state->running[2]};
  }

  // Whether a line `text` was logged at `severity` (waiting, bounded, for it).
  static bool Logged(const std::string& text, uint8_t severity) {
    if (!TestSupport::SyslogCapture::Get().WaitForText(text)) {
      return false;
    }
    for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
      if (line.text == text && line.priority == LoggingLib::StyleOf(severity).syslog_priority) {
        return true;
      }
    }
    return false;
  }

  // Whether a line starting with `head` was logged at `severity` (waiting, bounded, for it).
  static bool LoggedStarting(const std::string& head, uint8_t severity) {
    if (!TestSupport::SyslogCapture::Get().WaitForTextStarting(head)) {
      return false;
    }
    for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
      if (line.text.starts_with(head) &&
          line.priority == LoggingLib::StyleOf(severity).syslog_priority) {
        return true;
      }
    }
    return false;
  }

  // How many lines starting with `head` were logged so far.
  static std::size_t CountLogged(const std::string& head) {
    std::size_t count = 0;
    for (const TestSupport::SyslogLine& line : TestSupport::SyslogCapture::Get().Lines()) {
      count += line.text.starts_with(head) ? 1 : 0;
    }
    return count;
  }

  // The handles of the closes the fake received, in order.
  std::vector<uint64_t> Closed() {
    std::vector<uint64_t> handles;
    for (const FakeFesfs::Call& call : fake_.Calls()) {
      if (call.slot == FakeFesfs::Slot::Close) {
        handles.push_back(call.handle);
      }
    }
    return handles;
  }

  FakeFesfs fake_;
  std::unique_ptr<StartedThreadPool> pool_;
  std::unique_ptr<FrontendServer> server_;
};

}  // namespace Kestrova::Testing
