#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/exception.h"
#include "connection_manager/long_request_handler.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/file_name.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"

// The steps the commands walk the same way beyond those of gateway/command.h: the severities
// they write at, the close of a handle a command opened itself, and for a long command (ReadFile,
// CreateFile, ReplaceFile, AppendFile) the settings it copies at its construction, its making
// and start, the start of its Start, its open's first step and the end of its request.
namespace Kestrova::FesRequests {

using LoggingLib::kDebug;
using LoggingLib::kEvent;
using LoggingLib::kInfo;
using LoggingLib::kMajor;
using LoggingLib::kMinor;
using LoggingLib::kWarning;

// The settings in force, or the defaults without a front-end server.
FrontendServer::SettingsType CopySettings();

// Makes the command of a long request from its handler, its parameters and `extra`, and starts
// it for the connection's user: the start function of every long command.
template <class Command, class Params, class... Extra>
void StartLongCommand(std::shared_ptr<LongRequestHandler> handler, const Params& params,
                      const FesUserDataManager& user, Extra... extra) {
  const std::shared_ptr<Command> command =
      std::make_shared<Command>(std::move(handler), params, extra...);
  command->Start(user);
}

// The first steps of Start: EnterLongCommand, `entered` once admitted (when given), then the
// client's (`name`, `name_sub`) resolved into `file` (ResolveLongCommandName) and its plug-in
// path written into `name`. False when the request has ended already and the command must do
// nothing more.
bool BeginLongCommand(CommandTicket& ticket, const std::shared_ptr<LongRequestHandler>& handler,
                      const UserDataManager& user, std::string& name, const std::string& name_sub,
                      FileName& file, const std::function<void()>& entered = nullptr);

// Ends the request with `code` (RespondFinally): the admission in `token` is given back first,
// for the reason FinishCommand gives.
void FinishLongCommand(const std::shared_ptr<LongRequestHandler>& handler,
                       std::shared_ptr<void>& token, unsigned int code,
                       bool keep_connection = true);

// The first step of a long command's FileOpened: a failed open is logged by `command` and ends
// the request (true); else the handle is logged at Info.
bool LongOpenFailed(const LoggingLib::LoggingClass& command, const Error& error, uint64_t handle,
                    const std::shared_ptr<LongRequestHandler>& handler,
                    std::shared_ptr<void>& token);

// Closes a handle the command opened itself, from its destructor: nobody waits for the close, as
// the request has been answered, and a failure to hand it over is reported, not thrown.
void CloseHandleUnwaited(const fesfs_mount_t& fesfs, uint64_t handle) noexcept;

}  // namespace Kestrova::FesRequests
