#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/condition.h"
#include "common/funnel_queue.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/xmlloader.h"
#include "statistics/filters.h"
#include "statistics/ticket.h"

namespace Kestrova::StatisticLib {

// The module that owns the statistics. Flows post tickets to it from any thread through a
// lock-free queue; one statistics thread feeds them, one by one, to the root of the configured
// filter tree. Once per dump period, when the queue is idle, the thread feeds a '=' ticket
// named "Timestamp" (milliseconds since the Unix epoch), lets the tree write its tables into
// the dump file's name followed by ".tmp" and renames that file over the dump file, so a reader
// never sees a half-written dump. Without a filter tree nothing is counted and no dump file is
// ever written.
//
// A dump replaces the previous one only when the temporary file was opened, written and
// closed without error; otherwise the temporary file is removed and the previous dump stays
// (a full disk must not turn a good dump into a truncated one). When the temporary file cannot
// be opened the tables are not written, so they keep counting into the next period.
//
// Lifecycle, main thread only: construct, LoadConfiguration (once), Start, Stop, destroy (only
// when stopped: a running thread at destruction is an assertion failure). Reconfigure keeps the
// default: a reload leaves the statistics as they are. Post and IsFlowEnabled from any thread.
class Statistic : public Module<Statistic> {
 public:
  // The statistics thread looks at its queue this often when it is idle; Stop wakes it early.
  static constexpr std::chrono::milliseconds kPollInterval{100};

  Statistic();
  Statistic(const Statistic&) = delete;
  Statistic& operator=(const Statistic&) = delete;

  // Deletes every ticket still queued and clears the process-wide configured flag.
  ~Statistic() override;

  // Reads the required element "Statistic" of the program's section: the required
  // "DumpFileName" (any text), then the required duration "DumpPeriod", which must be at least
  // one second (0x9801FF "The check parameter DumpPeriod ended with error."), then the optional
  // "Filter", whose only child element becomes the root of the filter tree (no child, several,
  // or one the factory does not build leave the statistics without a tree). A missing element
  // throws 0x98001B naming it. Sets the configured flag only when everything was read.
  void LoadConfiguration(const Xml::Section& section) override;

  // Starts the statistics thread; from now on Post takes tickets. A second Start without Stop
  // is an assertion failure; a thread that cannot be created leaves the module stopped and
  // throws.
  void Start();

  // Declines further tickets, lets the thread handle every ticket it finds queued (and write a
  // dump only if one is due), joins it and clears the configured flag. Does not wait for the
  // rest of an idle poll. Nothing happens to the thread when it is not running.
  void Stop() noexcept;

  // Moves `ticket` into the queue while the module runs; otherwise leaves it with the caller,
  // who then deletes it. Any thread; lock-free, never blocks.
  void Post(std::unique_ptr<Ticket>& ticket);

  // Whether the filter tree takes tickets named `name` (false without a tree); the tree may
  // rewrite `name`, so pass a copy. Any thread after LoadConfiguration.
  bool IsFlowEnabled(std::string& name) const;

  // Whether a statistics configuration is loaded: set at the end of a successful
  // LoadConfiguration, cleared by Stop and by the destructor. Flows decide whether they may
  // resolve by it. Any thread; a true answer makes the loaded configuration visible.
  static bool IsConfigured() noexcept;

  // Tickets queued and not yet taken by the statistics thread.
  uint64_t QueuedForTest() const noexcept { return queue_.Size(); }

 private:
  // The statistics thread's loop.
  void Run();

  // Hands one ticket to the filter tree and deletes whatever comes back or is left.
  void Feed(std::unique_ptr<Ticket>&& ticket);

  // Feeds "Timestamp" and writes the tables over the dump file.
  void Dump(const std::string& temporary_name);

  // Sleeps one poll interval, or less when Stop wakes the thread.
  void Sleep();

  FunnelQueue<std::unique_ptr<Ticket>> queue_;
  // Read by posters and the statistics thread; Start and Stop write it on the main thread.
  std::atomic<bool> running_{false};
  std::thread thread_;
  // Written by LoadConfiguration before Start and before the configured flag is published;
  // only read afterwards.
  std::shared_ptr<Filters::Filter> root_;
  std::chrono::nanoseconds dump_period_{0};
  std::string dump_file_name_;
  // The statistics thread's own.
  Clock::time_point last_dump_{};
  // Lets Stop cut an idle poll short: running_ is cleared under this mutex, so the thread
  // either sees it before it sleeps or is already asleep when the notification comes.
  Mutex wake_mutex_;
  Condition wake_;
};

}  // namespace Kestrova::StatisticLib
