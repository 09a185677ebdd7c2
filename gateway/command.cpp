#include "gateway/command.h"

#include <mutex>
#include <vector>

namespace Kestrova::FesRequests {
namespace {

// What the stop ends.
template <class Watched>
struct StopWatch {
  std::mutex mutex;
  std::vector<std::weak_ptr<Watched>> watched;

  // Keeps `one`; true when the stop has begun, which may have taken the others already.
  bool Add(const std::weak_ptr<Watched>& one) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      std::erase_if(watched, [](const std::weak_ptr<Watched>& kept) { return kept.expired(); });
      watched.push_back(one);
    }
    // The stop closes the gate before it takes the list: one added after that sees it closed
    // (and may be ended twice, which does no harm).
    return !GetCommandGate().IsOpen();
  }

  // Every one still alive, for the stop, which ends them outside the mutex.
  std::vector<std::shared_ptr<Watched>> End() {
    std::vector<std::weak_ptr<Watched>> taken;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      taken.swap(watched);
    }
    std::vector<std::shared_ptr<Watched>> alive;
    for (const std::weak_ptr<Watched>& kept : taken) {
      if (std::shared_ptr<Watched> one = kept.lock()) {
        alive.push_back(std::move(one));
      }
    }
    return alive;
  }
};

StopWatch<Network::AsyncStream>& GetWatchedStreams() {
  static StopWatch<Network::AsyncStream> streams;
  return streams;
}

StopWatch<StopTarget>& GetStopTargets() {
  static StopWatch<StopTarget> targets;
  return targets;
}

}  // namespace

void WatchForStop(const std::shared_ptr<Network::AsyncStream>& stream) {
  if (GetWatchedStreams().Add(stream)) {
    stream->Shutdown(detail::MakeCanceledError());
  }
}

void WatchForStop(const std::weak_ptr<StopTarget>& target) {
  if (GetStopTargets().Add(target)) {
    if (const std::shared_ptr<StopTarget> alive = target.lock()) {
      alive->EndForStop();
    }
  }
}

void EndWatchedStreams(const Error& error) {
  for (const std::shared_ptr<Network::AsyncStream>& stream : GetWatchedStreams().End()) {
    stream->Shutdown(error);
  }
}

void EndStopTargets() {
  for (const std::shared_ptr<StopTarget>& target : GetStopTargets().End()) {
    target->EndForStop();
  }
}

FesfsCallGate& GetCommandGate() {
  static FesfsCallGate gate;
  return gate;
}

CommandTicket::~CommandTicket() {
  if (!taken_) {
    return;
  }
  try {
    GetCommandGate().Leave();
  } catch (const Error& error) {
    // Only the wake-up of the stop's wait can fail; the count is off already.
    error.ReportUnhandled();
  }
}

bool CommandTicket::Take() noexcept {
  if (taken_) {
    return true;
  }
  taken_ = GetCommandGate().Enter();
  return taken_;
}

std::unique_ptr<StatisticLib::Counted> MakeCommandCounter(const char* flow_name) {
  return std::make_unique<StatisticLib::Counted>(StatisticLib::MakeFlow(flow_name), 1);
}

fesfs_mount_t CopyMountRecord() {
  const FrontendServer* server = FrontendServer::instance.load();
  return server != nullptr ? server->GetFesfs() : fesfs_mount_t{};
}

bool IsCommandCanceled(const BasicRequest& request) {
  return request.IsConnectionClosed() || !GetCommandGate().IsOpen();
}

bool EnterCommand(CommandTicket& ticket, CommandCompletion& done) {
  if (ticket.Take()) {
    return true;
  }
  // The stop unmounts the plug-in once the running commands are gone: a command that began
  // after it could only meet a closed plug-in half-way, so it answers before it calls anything.
  PostCompletion(TakeCallback(done), detail::MakeCanceledError());
  return false;
}

bool EnterLongCommand(CommandTicket& ticket, const std::shared_ptr<LongRequestHandler>& handler) {
  if (ticket.Take()) {
    return true;
  }
  LongRequestHandler::RespondFinally(handler, detail::MakeCanceledError().GetCode(), true);
  return false;
}

std::optional<FileName> ResolveFileName(CommandCompletion& done, const UserDataManager& user,
                                        const std::string& path, const std::string& sub) {
  try {
    return MakeFileName(user, path, sub);
  } catch (const Error& error) {
    PostCompletion(TakeCallback(done), error);
    return std::nullopt;
  }
}

std::optional<FileName> ResolveLongCommandName(const std::shared_ptr<LongRequestHandler>& handler,
                                               const UserDataManager& user, const std::string& path,
                                               const std::string& sub) {
  try {
    return MakeFileName(user, path, sub);
  } catch (const Error& error) {
    LongRequestHandler::RespondFinally(handler, error.GetCode(), true);
    return std::nullopt;
  }
}

void FinishCommand(CommandCompletion& done, const Error& error) {
  CommandCompletion taken = TakeCallback(done);
  if (taken) {
    PostCompletion(std::move(taken), error);
  }
}

void FinishCommand(CommandCompletion& done, const Error& error, std::shared_ptr<void>& token) {
  token.reset();
  FinishCommand(done, error);
}

}  // namespace Kestrova::FesRequests
