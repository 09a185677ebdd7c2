#include "statistics/statistic.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include "common/trace.h"
#include "statistics/flow_names.h"

namespace Kestrova::StatisticLib {

namespace {

// Published with release at the end of LoadConfiguration and read with acquire by flows, so
// a flow that finds it set also finds the filter tree that was loaded before it.
std::atomic<bool> configured{false};

constexpr std::chrono::seconds kMinimumDumpPeriod{1};

// Writes the tree's tables into `temporary_name` and renames it over `dump_file_name`, but
// only when every byte reached the file and it was closed cleanly; otherwise the temporary
// file is removed and the previous dump stays.
void WriteDumpFile(Filters::Filter& root, const std::string& temporary_name,
                   const std::string& dump_file_name) {
  std::ofstream file(temporary_name, std::ios::out | std::ios::trunc);
  bool written = false;
  if (file.is_open()) {
    root.Write(file);
    // A failed write or flush sets badbit, which stays set through close; a failed close
    // sets failbit. Either way the data cannot be trusted.
    file.close();
    written = !file.fail();
  }
  if (written) {
    // A failed rename is retried by the next period's dump; there is nobody to tell.
    std::rename(temporary_name.c_str(), dump_file_name.c_str());
  } else {
    // unlink, not remove: a directory squatting on the temporary name is not ours to delete.
    ::unlink(temporary_name.c_str());
  }
}

}  // namespace

Statistic::Statistic() = default;

Statistic::~Statistic() {
  // Joining here instead would hide a module list that forgot to stop the module.
  KESTROVA_ASSERT(!thread_.joinable());
  // A module configured but never started must not leave flows resolving against a module
  // that no longer exists.
  configured.store(false, std::memory_order_release);
}

void Statistic::LoadConfiguration(const Xml::Section& section) {
  const std::shared_ptr<Xml::Section> statistic = section["Statistic"];
  Xml::LoadRequired(*statistic, Xml::TagLoader<std::string>{"DumpFileName", {dump_file_name_}});
  Xml::LoadRequired(
      *statistic,
      Xml::TagLoader<std::chrono::nanoseconds>{
          "DumpPeriod", {dump_period_, Xml::MinChecker<std::chrono::seconds>(kMinimumDumpPeriod)}});
  if (const std::shared_ptr<Xml::Section> filter = statistic->FindChild("Filter")) {
    if (const std::shared_ptr<Xml::Section> element = filter->GetOnlyChild()) {
      root_ = Filters::CreateFilter(*element);
    }
  }
  configured.store(true, std::memory_order_release);
}

void Statistic::Start() {
  KESTROVA_ASSERT(!thread_.joinable());
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&Statistic::Run, this);
  } catch (...) {
    running_.store(false, std::memory_order_release);
    throw;
  }
}

void Statistic::Stop() noexcept {
  if (thread_.joinable()) {
    {
      ScopedLock<Mutex> lock(&wake_mutex_);
      running_.store(false, std::memory_order_release);
    }
    wake_.NotifyAll();
    thread_.join();
  }
  configured.store(false, std::memory_order_release);
}

void Statistic::Post(std::unique_ptr<Ticket>& ticket) {
  if (!running_.load(std::memory_order_acquire)) {
    return;
  }
  queue_.Push(std::move(ticket));
}

bool Statistic::IsFlowEnabled(std::string& name) const {
  return root_ ? root_->Match(name) : false;
}

bool Statistic::IsConfigured() noexcept {
  return configured.load(std::memory_order_acquire);
}

void Statistic::Run() {
  const std::string temporary_name = dump_file_name_ + ".tmp";
  for (;;) {
    // Read before the drain, not after: whatever was queued before Stop cleared the flag is
    // then visible to this drain and cannot be left behind.
    const bool stopping = !running_.load(std::memory_order_acquire);
    while (queue_.HasHead()) {
      std::unique_ptr<Ticket> ticket;
      if (queue_.Pop(ticket)) {
        Feed(std::move(ticket));
      }
    }
    // A push that has taken its place in the queue but not yet put its ticket there holds back
    // every ticket behind it: at the stop, wait for it rather than leave them uncounted. A push,
    // once begun, always finishes, and no new one begins once the posters see `running_`
    // cleared, so this ends.
    if (stopping && queue_.Size() != 0) {
      std::this_thread::yield();
      continue;
    }
    if (Clock::now() - last_dump_ >= dump_period_) {
      Dump(temporary_name);
    }
    if (stopping) {
      break;
    }
    Sleep();
  }
}

void Statistic::Feed(std::unique_ptr<Ticket>&& ticket) {
  if (!root_) {
    return;
  }
  try {
    // Both what comes back and what the tree left in `ticket` are deleted on leaving.
    const std::unique_ptr<Ticket> passed = root_->Process(std::move(ticket));
  } catch (...) {
    // Only allocation can fail inside the tree; that costs this ticket, never the thread.
  }
}

void Statistic::Dump(const std::string& temporary_name) {
  last_dump_ = Clock::now();
  if (!root_) {
    return;
  }
  try {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    Feed(MakeTicket<Type::Set>(FlowNames::kTimestamp, milliseconds));
    WriteDumpFile(*root_, temporary_name, dump_file_name_);
  } catch (...) {
    // Dump problems are silent; the next period tries again.
  }
}

void Statistic::Sleep() {
  const Clock::time_point deadline = Clock::now() + kPollInterval;
  ScopedLock<Mutex> lock(&wake_mutex_);
  while (running_.load(std::memory_order_acquire)) {
    if (!wake_.Wait(lock, deadline)) {
      return;
    }
  }
}

}  // namespace Kestrova::StatisticLib
