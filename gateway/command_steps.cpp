/*
 * Carries a long command from its start to its final answer. BeginLongCommand and LongOpenFailed
 * answer the client themselves on failure, but signal it oppositely: false from the first and true
 * from the second both mean the caller must return at once. Later failures and success go through
 * FinishLongCommand.
 */
#include "gateway/command_steps.h"

#include <optional>
#include <utility>

#include "common/exception.h"

namespace Kestrova::FesRequests {

FrontendServer::SettingsType CopySettings() {
  const FrontendServer* server = FrontendServer::instance.load();
  if (server == nullptr) {
    return {};
  }
  // This reference keeps the settings alive while they are copied.
  const std::shared_ptr<const FrontendServer::SettingsType> settings = server->GetSettings();
  return settings != nullptr ? *settings : FrontendServer::SettingsType{};
}

bool BeginLongCommand(CommandTicket& ticket, const std::shared_ptr<LongRequestHandler>& handler,
                      const UserDataManager& user, std::string& name, const std::string& name_sub,
                      FileName& file, const std::function<void()>& entered) {
  if (!EnterLongCommand(ticket, handler)) {
    return false;
  }
  // Runs before the name is resolved, so its effects stand even when a name error then ends the
  // request.
  if (entered) {
    entered();
  }
  std::optional<FileName> resolved = ResolveLongCommandName(handler, user, name, name_sub);
  if (!resolved) {
    return false;
  }
  // `name` is overwritten only on success; after a name error it still holds the client's text.
  file = std::move(*resolved);
  name = file.Path();
  return true;
}

void FinishLongCommand(const std::shared_ptr<LongRequestHandler>& handler,
                       std::shared_ptr<void>& token, unsigned int code, bool keep_connection) {
  token.reset();
  LongRequestHandler::RespondFinally(handler, code, keep_connection);
}

bool LongOpenFailed(const LoggingLib::LoggingClass& command, const Error& error, uint64_t handle,
                    const std::shared_ptr<LongRequestHandler>& handler,
                    std::shared_ptr<void>& token) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(command, kMajor, "Error while opening file: {%1%}.", error);
    FinishLongCommand(handler, token, error.GetCode());
    return true;
  }
  KESTROVA_LOG(command, kInfo, "File handle: 0x%x1%.", static_cast<unsigned long>(handle));
  return false;
}

void CloseHandleUnwaited(const fesfs_mount_t& fesfs, uint64_t handle) noexcept {
  // An Error escaping this noexcept function would terminate the process, so it is caught here.
  // The completion captures nothing, because the command is already being destroyed.
  const Error failed = InvokeCatchingError([&] {
    CallFesfs([](const Error& /*closed*/) {},
              [&](fesfs_done_t function, void* context) {
                fesfs.ops->close(fesfs.fs, handle, function, context);
              });
  });
  if (failed.GetCode() != 0) {
    failed.ReportUnhandled();
  }
}

}  // namespace Kestrova::FesRequests
