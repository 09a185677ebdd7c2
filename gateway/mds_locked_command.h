#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/exception.h"
#include "gateway/front_end_server.h"
#include "gateway/mds_call.h"
#include "gateway/short_command.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"
#include "mds_catcher/mds_requests.h"

// The walk of a command that changes a name while it holds the file exclusively: without a
// client lock it takes an exclusive lock of its own at the metadata server first (LockFile, id
// 0, level 2) and gives it back (UnlockFile) before it answers, whatever happened in between;
// only a refused LockFile leaves nothing to give back. A failure to give the own lock back is
// logged and changes nothing in the answer. Under a client lock it neither takes nor gives back
// a lock. The command's request has a `lock` field: the client's lock, or the one granted to the
// command; Derived has the step MdsLocked, which LockMds continues with.
namespace Kestrova::FesRequests {

template <class Derived, class Request>
class MdsLockedCommand : public ShortCommand<Derived, Request> {
 public:
  // Keeps `error` as the result and gives the own lock back under `name` (at once MdsUnlocked
  // under a client lock).
  void UnlockMds(const Error& error, const FileName& name) {
    result_ = error;
    if (client_lock_) {
      MdsUnlocked(Error());
      return;
    }
    std::shared_ptr<Derived> self = this->shared_from_this();
    ExecuteMdsRequest(
        std::make_shared<MdsRequests::UnlockFile>(MakeMdsPath(name.Path()), this->lock, nullptr),
        [self](const Error& unlocked) { self->MdsUnlocked(unlocked); });
  }

  void MdsUnlocked(const Error& error) {
    if (error.GetCode() != 0) {
      KESTROVA_LOG(*this, LoggingLib::kMajor, "MDS UnlockFile request error: {%1%}.", error);
    }
    if (result_.GetCode() != 0) {
      FinishCommand(this->done_, result_, this->token_);
      return;
    }
    Finish();
  }

  void Finish() { this->Succeed(); }

 protected:
  using ShortCommand<Derived, Request>::ShortCommand;

  // Takes the command's own exclusive lock on `name`; Derived::MdsLocked follows.
  void LockMds(const FileName& name) {
    std::shared_ptr<Derived> self = this->shared_from_this();
    // The answer runs before the completion, while the completion still holds the command.
    auto request = std::make_shared<MdsRequests::LockFile>(
        MakeMdsPath(name.Path()), 0, static_cast<unsigned char>(LOCK_EXCLUSIVE),
        [this](unsigned long granted) { this->lock = granted; });
    ExecuteMdsRequest(std::move(request), [self](const Error& error) { self->MdsLocked(error); });
  }

  // Admits the command exclusively on `name`, then `next`: under the client lock on the lock's
  // handle, else with an admission of its own.
  void StartExclusiveIO(const FileName& name, void (Derived::*next)(const Error&)) {
    std::shared_ptr<Derived> self = this->shared_from_this();
    FrontendServer::Completion admitted = [self, next](const Error& error) {
      (self.get()->*next)(error);
    };
    FrontendServer* const server = FrontendServer::instance.load();
    if (client_lock_) {
      // Never creating: a rename would move the empty file over its destination, and a delete
      // would leave the folders made for it.
      server->StartLockedIO(name, this->lock, {.level = LOCK_EXCLUSIVE}, &this->handle_,
                            &this->token_, admitted);
      return;
    }
    server->StartIO(name, LOCK_EXCLUSIVE, &this->token_, std::move(admitted));
  }

  // The start of the step after StartExclusiveIO: a refused admission is logged and the lock
  // given back under `name` (UnlockMds), and true returned.
  bool AdmissionRefused(const Error& error, const FileName& name) {
    if (error.GetCode() == 0) {
      return false;
    }
    KESTROVA_LOG(*this, LoggingLib::kMajor, "Error while starting i/o: {%1%}.", error);
    UnlockMds(error, name);
    return true;
  }

  // The start of MdsLocked: a refused lock is logged and answered, and true returned; there is
  // no lock to give back then.
  bool LockRefused(const Error& error) {
    if (error.GetCode() == 0) {
      return false;
    }
    KESTROVA_LOG(*this, LoggingLib::kMajor, "MDS LockFile request error: {%1%}.", error);
    FinishCommand(this->done_, error, this->token_);
    return true;
  }

  bool client_lock_ = false;
  Error result_;
};

}  // namespace Kestrova::FesRequests
