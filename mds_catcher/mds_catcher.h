#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/async/scope_guard.h"
#include "common/clock.h"
#include "common/condition.h"
#include "common/exception.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "connection_manager/field_tasks.h"
#include "connection_manager/request.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

namespace Kestrova {

namespace Xml {
class Section;
}  // namespace Xml

// Whether a failed metadata-server request was answered by a working server about the file
// itself: the codes 0x980028 to 0x98002C, 0x98002F, 0x980030, 0x9800A0 to 0x9800A3,
// 0x9800A5, 0x980410, 0x980411 and 0x98041A. False for every other code, success included.
bool IsFileOperationError(const Error& error);

// The module that knows the cluster's main metadata server (the target) and through which
// every metadata-server request goes.
//
// It finds the target in search passes: each pass asks every configured server for its state
// (MdsRequests::GetState); a server answering 2, or 4 when it is the only one configured,
// becomes the target. A pass ends when its first state request ends without a main server
// having been found; the next pass follows "MdsCatchingPeriod" later, until a main server
// answers. Requests go to the target; a failure budget (searchBudget) decides when failures
// show that the target is lost and a new search starts:
//
// | event                                        | budget before | after | search started  |
// |----------------------------------------------|---------------|-------|-----------------|
// | main server found                            | any           | 7     | (ends it)       |
// | success or file-operation error              | > 0           | 7     | no              |
// | success or file-operation error              | <= 0          | 0     | no              |
// | 0x9800DE, 0x9800E0, 0x9800E1, 0x980097       | > 0           | 0     | yes             |
// | the same codes                               | <= 0          | 0     | no              |
// | other failure                                | n             | n - 1 | when n - 1 == 0 |
// | no target in ExecuteRequest                  | > 0           | 0     | yes             |
// | no target in ExecuteRequest                  | <= 0          | 0     | no              |
//
// 0x980097 also clears the target at once; the connection failures keep it while the search
// runs. The budget is 0 from construction until the first main server is found.
//
// Configuration (the program's section): "MetadataServers" with one "host:port" per "Item",
// in order, and, when that list is not empty, the duration "MdsCatchingPeriod" (0 accepted:
// passes follow one another at once). Nothing changes on SIGHUP.
//
// Threads: LoadConfiguration, Start and Stop on the main thread; ExecuteRequest on any
// thread; every other step on the thread pool. `target` has its spinlock, `currentPass`
// `passMutex`, `startCondition` `startMutex`; no two of them are ever held together.
class MdsCatcher : public Module<MdsCatcher>, public LoggingLib::LoggingClass {
 public:
  // With `allow_empty_list` 0 (the application's default) an empty server list is a
  // configuration error.
  explicit MdsCatcher(int allow_empty_list = 0);
  MdsCatcher(const MdsCatcher&) = delete;
  MdsCatcher& operator=(const MdsCatcher&) = delete;
  ~MdsCatcher() override;

  // Reads the keys above. Throws 0x98001B "No such tag name: MdsCatchingPeriod." when servers
  // are listed without the period, and 0x98001E "No one Metadata server loaded from
  // Configuration." for an empty list (unless allowed). Main thread, before Start.
  void LoadConfiguration(const Xml::Section& section) override;

  // Searches for the main server and returns once one has answered as main or the first pass
  // has ended, whichever comes first; never fails for want of a main server. Main thread.
  void Start();

  // Marks the catcher stopped: no search pass starts or is scheduled from then on, so the
  // thread pool's stop, which runs what its tasks post, comes to an end. Requests still go to
  // a known target. Main thread.
  void Stop();

  // Sends `request` (an MdsRequests class) to the target. Returns at once; `done` is called
  // exactly once on the thread pool, never on this stack: with success after the request's
  // answer function has run, or with the error; 0x980034 "Metadata target server unknown."
  // while no target is known (the request is not sent). Any thread.
  void ExecuteRequest(std::shared_ptr<BasicRequest> request,
                      std::function<void(const Error&)> done);

  // The steps, each run on the thread pool (see the class comment).

  // Starts a pass: `pass` a scheduled one (nothing happens when it is stale), or null for a
  // new one that replaces the pass in progress.
  void StartSearchMds(std::shared_ptr<ScopeGuard> pass);
  // Asks `server` for its state; the server guard ends once that request has ended.
  void AskServerState(const std::string& server, std::shared_ptr<ScopeGuard>& server_guard);
  // A state answer: a main server becomes the target and ends the search.
  void OnServerState(const std::string& server, RedundancyTraits::StateType state);
  // The end of a state request: logs its failure.
  void OnStateRequestDone(const Error& error, const std::string& server,
                          const std::shared_ptr<ScopeGuard>& server_guard);
  // The action of every server guard: the first to end closes its pass, unless a main server
  // was found meanwhile, and schedules the next pass.
  void OnBreak(std::shared_ptr<ScopeGuard>& pass);
  // Wakes Start, once.
  void SignalSearchDone();
  // The end of a request sent by ExecuteRequest: latency, the budget rules, then `done`.
  void OnRequestDone(const Clock::time_point& start, const std::function<void(const Error&)>& done,
                     const Error& error);

  // Copies for tests.
  std::string GetTargetForTest() const { return target.Get(); }

  const std::list<std::string>& GetServersForTest() const { return servers; }

  int64_t GetCatchingPeriodForTest() const { return catchingPeriod; }

  int64_t GetSearchBudgetForTest() const { return searchBudget.load(); }

 private:
  // Exchanges the budget with 0; true when it was above 0 (the caller then starts a search).
  bool TakeBudget();
  // Budget := 7, with a full fence.
  void RearmBudget();

  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

  // The members, named as the protocol's documents name them.
  // NOLINTBEGIN(readability-identifier-naming)
  const int32_t allowEmptyList;
  std::list<std::string> servers;
  int64_t catchingPeriod = 0;
  std::atomic<int64_t> searchBudget{0};
  const std::shared_ptr<StatisticLib::Flow> responseTimeFlow;
  std::shared_ptr<Condition> startCondition KESTROVA_GUARDED_BY(startMutex);
  Mutex startMutex;
  Locked<std::string, Spin> target;
  std::shared_ptr<ScopeGuard> currentPass KESTROVA_GUARDED_BY(passMutex);
  Mutex passMutex;
  // NOLINTEND(readability-identifier-naming)

  // Set by Stop; read by the search steps.
  std::atomic<bool> stopped_{false};
};

}  // namespace Kestrova
