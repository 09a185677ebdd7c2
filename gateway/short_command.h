#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/exception.h"
#include "gateway/command.h"
#include "gateway/command_steps.h"
#include "gateway/fesfs.h"
#include "gateway/file_name.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"
#include "statistics/flow.h"

// The frame of a short command, written once: the request class it serves, its counter, its
// place among the running commands, the plug-in's mount record, the answer kept until it is
// posted, and the admission and handle of a command that works on an open file. A command
// derives from ShortCommand<ItsClass, ItsRequest>, passes its flow name to the constructor, and
// keeps only its own fields and steps; its Start begins with BeginCommand (and ResolveName for a
// second name), names itself with MakeCommandContext and writes the peer line with LogPeer.
namespace Kestrova::FesRequests {

template <class Derived, class Request>
class ShortCommand : public std::enable_shared_from_this<Derived>,
                     public Request,
                     protected LoggingLib::LoggingClass {
 public:
  ShortCommand(const ShortCommand&) = delete;
  ShortCommand& operator=(const ShortCommand&) = delete;
  ~ShortCommand() override = default;

 protected:
  // The handler holds the user data, not the command: the RPC layer owns the command.
  ShortCommand(const char* flow_name, std::shared_ptr<FesUserDataManager> user_data)
      : counter_(MakeCommandCounter(flow_name)), fesfs_(CopyMountRecord()) {
    this->SetHandler(typename Request::Handler(
        [this, user_data = std::move(user_data)](typename Request::Completion done) {
          // Kept in place first, so that BeginCommand finds it there instead of copying it
          // (with everything it captured) once more.
          done_ = std::move(done);
          static_cast<Derived*>(this)->Start(done_, user_data);
        }));
  }

  // Start's first steps: done kept, the place among the running commands taken, the client's
  // name (`name`, `name_sub`) resolved into name_, and its plug-in path written into `name`.
  // False when the command has answered already and must do nothing more.
  bool BeginCommand(const CommandCompletion& done, const UserDataManager& user, std::string& name,
                    const std::string& name_sub) {
    return BeginCommand(done) && ResolveName(user, name, name_sub, name_);
  }

  // The same for a command that names no file: done kept, the place among the running
  // commands taken.
  bool BeginCommand(const CommandCompletion& done) {
    if (&done != &done_) {
      done_ = done;
    }
    return EnterCommand(ticket_, done_);
  }

  // The client's name (`name`, `name_sub`) resolved into `file`, and its plug-in path written
  // into `name`; false, the name's error answered, when it is refused.
  bool ResolveName(const UserDataManager& user, std::string& name, const std::string& name_sub,
                   FileName& file) {
    std::optional<FileName> resolved = ResolveFileName(done_, user, name, name_sub);
    if (!resolved) {
      return false;
    }
    file = std::move(*resolved);
    name = file.Path();
    return true;
  }

  // The peer line every command writes at Event once its context is set.
  void LogPeer(const FesUserDataManager& user) const {
    KESTROVA_LOG(*this, LoggingLib::kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'.",
                 user.GetPeer(), user.GetCertificateSerial(), user.GetEmail());
  }

  // The same for a command that carries a client lock.
  void LogPeer(const FesUserDataManager& user, unsigned long client_lock) const {
    KESTROVA_LOG(*this, LoggingLib::kEvent,
                 "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock: 0x%x4%.", user.GetPeer(),
                 user.GetCertificateSerial(), user.GetEmail(), client_lock);
  }

  // "Command succeeded." at Event and the answer with success.
  void Succeed() {
    KESTROVA_LOG(*this, LoggingLib::kEvent, "Command succeeded.");
    FinishCommand(done_, Error(), token_);
  }

  // The last step of a command whose last plug-in call answered `error`: success logged by
  // Succeed, a failure answered as it is (its own line written by the caller).
  void FinishWith(const Error& error) {
    if (error.GetCode() == 0) {
      Succeed();
      return;
    }
    FinishCommand(done_, error, token_);
  }

  // Closes the handle the command opened itself, without waiting and without throwing: only
  // from the destructor of a command whose handle is not a lock's.
  void CloseOwnHandle() const noexcept {
    if (handle_ != 0) {
      CloseHandleUnwaited(fesfs_, handle_);
    }
  }

  std::unique_ptr<StatisticLib::Counted> counter_;
  CommandCompletion done_;
  const fesfs_mount_t fesfs_;
  CommandTicket ticket_;
  // The file of the command's first name, as BeginCommand resolved it: what the tables and the
  // metadata server are asked with.
  FileName name_;
  // The open file: the lock's handle under a client lock, else one the command opened (or 0).
  uint64_t handle_ = 0;
  // Released with the command, before its ticket: the admission ends once the answer is gone.
  std::shared_ptr<void> token_;
};

}  // namespace Kestrova::FesRequests
