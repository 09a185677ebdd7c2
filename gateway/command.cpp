#include "gateway/command.h"

namespace Kestrova::FesRequests {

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

std::optional<std::string> ResolveFesfsPath(CommandCompletion& done, const UserDataManager& user,
                                            const std::string& path, const std::string& sub) {
  try {
    return MakeFesfsPath(user.MakeUserPath(path, sub));
  } catch (const Error& error) {
    PostCompletion(TakeCallback(done), error);
    return std::nullopt;
  }
}

std::optional<std::string> ResolveLongCommandPath(
    const std::shared_ptr<LongRequestHandler>& handler, const UserDataManager& user,
    const std::string& path, const std::string& sub) {
  try {
    return MakeFesfsPath(user.MakeUserPath(path, sub));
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
