#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/thread.h"
#include "common/trace.h"
#include "common/xmlloader.h"

namespace Kestrova::Testing {

// How long a test waits for an event before it calls the event lost.
inline constexpr std::chrono::seconds kEventTimeout{30};

// Counts arrivals; Wait returns once `count` have arrived, or false after the timeout.
class CountDown {
 public:
  explicit CountDown(std::size_t count) : remaining_(count) {}

  void Arrive() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (remaining_ > 0 && --remaining_ == 0) {
      condition_.notify_all();
    }
  }

  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, kEventTimeout, [this] { return remaining_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::size_t remaining_;
};

// The program's section holding "ThreadCount" with `text`.
inline std::shared_ptr<Xml::Section> MakeThreadCountSection(const std::string& text) {
  auto section = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
  auto count = std::make_shared<Xml::Section>("ThreadCount", section);
  count->AppendText(text);
  section->AddChild(count);
  return section;
}

// A configured ThreadPool module, not started.
inline std::unique_ptr<ThreadPool> MakeThreadPool(std::size_t thread_count) {
  auto pool = std::make_unique<ThreadPool>();
  pool->LoadConfiguration(*MakeThreadCountSection(std::to_string(thread_count)));
  return pool;
}

// The process-wide pool, started for the life of this object.
class StartedThreadPool {
 public:
  explicit StartedThreadPool(std::size_t thread_count) : pool_(MakeThreadPool(thread_count)) {
    pool_->Start();
  }

  StartedThreadPool(const StartedThreadPool&) = delete;
  StartedThreadPool& operator=(const StartedThreadPool&) = delete;

  ~StartedThreadPool() { Stop(); }

  // Runs what is queued and ends the workers; once only.
  void Stop() {
    if (!stopped_) {
      stopped_ = true;
      pool_->Stop();
    }
  }

  ThreadPool& Get() { return *pool_; }

 private:
  std::unique_ptr<ThreadPool> pool_;
  bool stopped_ = false;
};

// Collects what reaches the error sink, rendered, until destroyed.
class CapturedErrors {
 public:
  CapturedErrors() {
    Trace::SetOutputSinks(nullptr, [this](Trace::Text&& text, Trace::ParamsFeeder&& params) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Trace::Render(text, params));
      condition_.notify_all();
    });
  }

  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;

  ~CapturedErrors() { Trace::SetOutputSinks(nullptr, nullptr); }

  // Waits until `count` lines have arrived; returns what has arrived by then.
  std::vector<std::string> WaitForLines(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait_for(lock, kEventTimeout, [this, count] { return lines_.size() >= count; });
    return lines_;
  }

  std::vector<std::string> Lines() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::vector<std::string> lines_;
};

}  // namespace Kestrova::Testing
