#pragma once

#include <cstdint>
#include <utility>

#include "common/exception.h"
#include "gateway/front_end_server.h"
#include "gateway/short_command.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"

// The walk of a command that changes an open file and then flushes it: under a client lock it
// runs on the lock's handle with an exclusive admission (the handle belongs to the lock table);
// without one it opens the file for itself, takes no admission, and closes its handle when it
// goes. The command's request has a `lock` field (0: none); Derived has the step FileOpened,
// which OpenFile continues with, and calls SyncUnlessFailed after its own plug-in call.
namespace Kestrova::FesRequests {

template <class Derived, class Request>
class OpenFileCommand : public ShortCommand<Derived, Request> {
 public:
  // "Destroying." at Debug; closes a handle the command opened itself (never the lock's).
  ~OpenFileCommand() override {
    KESTROVA_LOG(*this, LoggingLib::kDebug, "Destroying.");
    if (this->lock == 0) {
      this->CloseOwnHandle();
    }
  }

  // The flush's completion: "fsync error: {%1%}." at Major and its code, or success.
  void Synced(const Error& error) {
    if (error.GetCode() != 0) {
      KESTROVA_LOG(*this, LoggingLib::kMajor, "fsync error: {%1%}.", error);
    }
    this->FinishWith(error);
  }

 protected:
  using ShortCommand<Derived, Request>::ShortCommand;

  // Opens the file, under the client lock or with `flags` for the command alone.
  void OpenFile(uint32_t flags) {
    FrontendServer::Completion opened = [self = this->shared_from_this()](const Error& error) {
      self->FileOpened(error);
    };
    if (this->lock != 0) {
      FrontendServer* const server = FrontendServer::instance.load();
      if (server == nullptr) {
        PostCompletion(std::move(opened), detail::MakeCanceledError());
        return;
      }
      // The file is changed as it is: a missing one is not made.
      server->StartLockedIO(this->name_, this->lock, {.level = LOCK_EXCLUSIVE}, &this->handle_,
                            &this->token_, opened);
      return;
    }
    CallFesfs(std::move(opened), [this, flags](fesfs_done_t function, void* context) {
      this->fesfs_.ops->open(this->fesfs_.fs, this->path.c_str(), flags, &this->handle_, function,
                             context);
    });
  }

  // The start of FileOpened: a failed open is logged and answered, and true returned; else the
  // handle is logged at Info.
  bool OpenFailed(const Error& error) {
    if (error.GetCode() != 0) {
      if (this->lock == 0) {
        // Whatever a failed open left in the handle is not ours to close.
        this->handle_ = 0;
      }
      KESTROVA_LOG(*this, LoggingLib::kMajor, "Error while opening file: {%1%}.", error);
      FinishCommand(this->done_, error, this->token_);
      return true;
    }
    KESTROVA_LOG(*this, LoggingLib::kInfo, "File handle: 0x%x1%.",
                 static_cast<unsigned long>(this->handle_));
    return false;
  }

  // After the command's own plug-in call, whose failure the caller has logged: the failure
  // answered, or the file flushed and Synced next.
  void SyncUnlessFailed(const Error& error) {
    if (error.GetCode() != 0) {
      FinishCommand(this->done_, error, this->token_);
      return;
    }
    CallFesfs([self = this->shared_from_this()](const Error& synced) { self->Synced(synced); },
              [this](fesfs_done_t function, void* context) {
                this->fesfs_.ops->fsync(this->fesfs_.fs, this->handle_, function, context);
              });
  }
};

}  // namespace Kestrova::FesRequests
