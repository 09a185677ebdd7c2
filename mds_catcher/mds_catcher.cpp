#include "mds_catcher/mds_catcher.h"

#include <utility>

#include "common/completion.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "connection_manager/client_connection_manager.h"
#include "logging_lib/log_context.h"
#include "logging_lib/severity.h"
#include "mds_catcher/mds_requests.h"
#include "network/end_point.h"
#include "statistics/flow_names.h"

namespace Kestrova {
namespace {

// The budget a found main server, or an answered request, sets.
constexpr int64_t kFullBudget = 7;

constexpr RedundancyTraits::StateType kMainState = static_cast<RedundancyTraits::StateType>(2);
// Main only when the server is the one configured.
constexpr RedundancyTraits::StateType kSoleState = static_cast<RedundancyTraits::StateType>(4);

}  // namespace

bool IsFileOperationError(const Error& error) {
  const uint32_t code = error.GetCode();
  return (code >= 0x980028 && code <= 0x98002C) || code == 0x98002F || code == 0x980030 ||
         (code >= 0x9800A0 && code <= 0x9800A3) || code == 0x9800A5 || code == 0x980410 ||
         code == 0x980411 || code == 0x98041A;
}

MdsCatcher::MdsCatcher(int allow_empty_list)
    : allowEmptyList(allow_empty_list),
      responseTimeFlow(StatisticLib::MakeFlow(StatisticLib::FlowNames::kMetadataResponseTime)) {
  AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("MdsCatcher"), nullptr));
}

MdsCatcher::~MdsCatcher() = default;

void MdsCatcher::LoadConfiguration(const Xml::Section& section) {
  if (const std::shared_ptr<Xml::Section> list = section.FindChild("MetadataServers")) {
    list->ForEachChild([this](const Xml::Section& child) {
      if (child.GetName() == "Item") {
        servers.push_back(child.GetText());
      }
    });
  }
  if (!servers.empty()) {
    std::chrono::nanoseconds period{};
    Xml::Get(*section["MdsCatchingPeriod"], period);
    catchingPeriod = period.count();
  }
  if (allowEmptyList == 0 && servers.empty()) {
    KESTROVA_THROW(0x98001E, "No one Metadata server loaded from Configuration.");
  }
}

void MdsCatcher::Start() {
  KESTROVA_LOG(*this, LoggingLib::kRaredump, "MDS catcher starting. MDS list size: %1%.",
               static_cast<unsigned long>(servers.size()));
  if (servers.empty()) {
    return;
  }
  auto first = std::make_shared<ScopeGuard>([this] { SignalSearchDone(); });
  {
    ScopedLock<Mutex> lock(&passMutex);
    currentPass = first;
  }
  {
    ScopedLock<Mutex> lock(&startMutex);
    startCondition = std::make_shared<Condition>();
    // The pool task holds the first pass from here on: once every holder has let it go, the
    // pass has ended and its action wakes this thread.
    GetExecutionPool()->Post([this, pass = std::move(first)] { StartSearchMds(pass); });
    while (startCondition != nullptr) {
      // A copy, so that the condition outlives the wait even when SignalSearchDone takes it out.
      const std::shared_ptr<Condition> condition = startCondition;
      condition->Wait(lock);
    }
  }
  const std::string found = target.Get();
  if (!found.empty()) {
    KESTROVA_LOG(*this, LoggingLib::kRaredump, "MDS catcher started with target server '%1%'.",
                 found);
  } else {
    KESTROVA_LOG(*this, LoggingLib::kWarning,
                 "MDS catcher started without known target MDS address.");
  }
}

void MdsCatcher::Stop() {
  std::shared_ptr<ScopeGuard> pass;
  {
    ScopedLock<Mutex> lock(&passMutex);
    stopped_.store(true, std::memory_order_release);
    pass = std::move(currentPass);
    currentPass = nullptr;
  }
  // `pass` ends here, outside the lock, when nothing else holds it.
}

void MdsCatcher::ExecuteRequest(std::shared_ptr<BasicRequest> request,
                                std::function<void(const Error&)> done) {
  const std::string current = target.Get();
  ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetCurrent();
  if (!current.empty() && manager != nullptr) {
    const Clock::time_point start = Clock::now();
    Network::EndPoint endpoint;
    // The target text was answered from, so it parses; were it ever refused, the request
    // still ends through `done` with the reason.
    const Error refused = InvokeCatchingError([&] { endpoint = Network::EndPoint(current); });
    if (refused) {
      PostCompletion(std::move(done), refused);
      return;
    }
    manager->ExecuteClientRequest(endpoint, std::move(request),
                                  [this, start, done = std::move(done)](const Error& error) {
                                    OnRequestDone(start, done, error);
                                  });
    return;
  }
  if (current.empty() && TakeBudget()) {
    StartSearchMds(nullptr);
  }
  PostCompletion(std::move(done), KESTROVA_ERROR(0x980034, "Metadata target server unknown."));
}

void MdsCatcher::StartSearchMds(std::shared_ptr<ScopeGuard> pass) {
  // A pass that this call replaces; it ends (and may run its action) outside the lock.
  std::shared_ptr<ScopeGuard> replaced;
  {
    ScopedLock<Mutex> lock(&passMutex);
    // Once stopped no pass starts: see Stop.
    if (IsStopped()) {
      return;
    }
    if (pass == nullptr) {
      pass = std::make_shared<ScopeGuard>(nullptr);
      replaced = std::exchange(currentPass, pass);
    } else if (pass != currentPass) {
      return;
    }
  }
  KESTROVA_LOG(*this, LoggingLib::kInfo, "Start search mds. List size: %1%.",
               static_cast<unsigned long>(servers.size()));
  for (const std::string& server : servers) {
    auto server_guard = std::make_shared<ScopeGuard>([this, pass]() mutable { OnBreak(pass); });
    AskServerState(server, server_guard);
  }
}

void MdsCatcher::AskServerState(const std::string& server,
                                std::shared_ptr<ScopeGuard>& server_guard) {
  ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetCurrent();
  if (manager == nullptr) {
    return;
  }
  KESTROVA_LOG(*this, LoggingLib::kDebug, "Try ask '%1%' state.", server);
  Network::EndPoint endpoint;
  // A server text that is no address would otherwise throw out of the pass and leave the
  // servers after it unasked: it counts as a failed state request instead.
  const Error refused = InvokeCatchingError([&] { endpoint = Network::EndPoint(server); });
  if (refused) {
    OnStateRequestDone(refused, server, server_guard);
    return;
  }
  auto request = std::make_shared<MdsRequests::GetState>(
      [this, server](RedundancyTraits::StateType state) { OnServerState(server, state); });
  manager->ExecuteClientRequest(
      endpoint, std::move(request),
      [this, server, guard = std::move(server_guard)](const Error& error) {
        OnStateRequestDone(error, server, guard);
      });
}

void MdsCatcher::OnServerState(const std::string& server, RedundancyTraits::StateType state) {
  KESTROVA_LOG(*this, LoggingLib::kInfo, "'%1%' state: %2%.", server,
               static_cast<unsigned int>(state));
  const bool main = state == kMainState || (state == kSoleState && servers.size() == 1);
  if (!main) {
    return;
  }
  KESTROVA_LOG(*this, LoggingLib::kEvent, "Main server found: '%1%'.", server);
  std::shared_ptr<ScopeGuard> ended;
  {
    ScopedLock<Mutex> lock(&passMutex);
    ended = std::move(currentPass);
    currentPass = nullptr;
  }
  target.Set(server);
  RearmBudget();
  SignalSearchDone();
}

void MdsCatcher::OnStateRequestDone(const Error& error, const std::string& server,
                                    const std::shared_ptr<ScopeGuard>& /*server_guard*/) {
  if (error) {
    KESTROVA_LOG(*this, LoggingLib::kInfo,
                 "Catching request to server '%1%' failed with error: {%2%}.", server, error);
  }
}

void MdsCatcher::OnBreak(std::shared_ptr<ScopeGuard>& pass) {
  // The passes this step lets go of end after the lock is released: the first pass's action
  // takes the start mutex, which is never taken under this one.
  std::shared_ptr<ScopeGuard> closed;
  std::shared_ptr<ScopeGuard> held;
  ScopedLock<Mutex> lock(&passMutex);
  if (pass != currentPass) {
    return;
  }
  if (IsStopped()) {
    return;
  }
  KESTROVA_LOG(*this, LoggingLib::kWarning, "Target server not found. Wait before next try.");
  auto next = std::make_shared<ScopeGuard>(nullptr);
  held = std::exchange(pass, next);
  closed = std::exchange(currentPass, next);
  GetExecutionPool()->PostAfter(std::chrono::nanoseconds(catchingPeriod),
                                [this, next] { StartSearchMds(next); });
  // `lock` is released before `held` and `closed` are destroyed (reverse declaration order).
}

void MdsCatcher::SignalSearchDone() {
  ScopedLock<Mutex> lock(&startMutex);
  const std::shared_ptr<Condition> condition = std::move(startCondition);
  startCondition = nullptr;
  if (condition != nullptr) {
    condition->NotifyAll();
  }
}

void MdsCatcher::OnRequestDone(const Clock::time_point& start,
                               const std::function<void(const Error&)>& done, const Error& error) {
  if (!error || IsFileOperationError(error)) {
    responseTimeFlow->Set((Clock::now() - start).count());
    if (searchBudget.exchange(0) > 0) {
      RearmBudget();
    }
  } else {
    KESTROVA_LOG(*this, LoggingLib::kWarning, "Client request fail with error: {%1%}.", error);
    switch (error.GetCode()) {
      case 0x9800DE:
      case 0x9800E0:
      case 0x9800E1:
        if (TakeBudget()) {
          StartSearchMds(nullptr);
        }
        break;
      case 0x980097:
        if (TakeBudget()) {
          target.Set("");
          StartSearchMds(nullptr);
        }
        break;
      default:
        if (searchBudget.fetch_sub(1) - 1 == 0) {
          StartSearchMds(nullptr);
        }
        break;
    }
  }
  done(error);
}

bool MdsCatcher::TakeBudget() {
  return searchBudget.exchange(0) > 0;
}

void MdsCatcher::RearmBudget() {
  // A store followed by a full fence: a sequentially consistent exchange is both (a locked
  // instruction on x86), and unlike a stand-alone fence the thread sanitizer understands it.
  searchBudget.exchange(kFullBudget, std::memory_order_seq_cst);
}

}  // namespace Kestrova
