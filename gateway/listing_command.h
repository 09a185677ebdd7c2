#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/exception.h"
#include "connection_manager/walk_slots.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/front_end_server.h"
#include "gateway/short_command.h"
#include "gateway/user_data_manager.h"

// The frame of a command that walks a directory below the request's `prefix` and stats its
// files one at a time: the prefix made the walk's root at the start, the cancel check every
// step makes, and the one stat under way with the name and record it needs beyond the call. A
// command derives from ListingCommand<ItsClass, ItsRequest> and keeps its walk and what it
// makes of the entries.
namespace Kestrova::FesRequests {

// The listing root of the user's `prefix`: FileName(MakeFesfsPath(head + prefix)), "" for "/",
// with "data" for an empty prefix under a plain head when `data_default` is set. Throws
// MakeFesfsPath's errors.
std::string MakeListingRoot(const UserDataManager& user, const std::string& prefix,
                            bool data_default);

// A listing's `prefix` made its root (MakeListingRoot); false, the error answered through
// `done`, when the prefix is refused.
bool ResolveListingRoot(CommandCompletion& done, const UserDataManager& user, std::string& prefix,
                        bool data_default);

template <class Derived, class Request>
class ListingCommand : public ShortCommand<Derived, Request> {
 protected:
  using ShortCommand<Derived, Request>::ShortCommand;

  // The plug-in's "no such file or directory".
  static constexpr uint32_t kNoEntryCode = 0x980028;

  // Start's first steps: BeginCommand, the prefix made the walk's root, the context `format`
  // with the root and the command number, and the peer line. False when the command has
  // answered already and must do nothing more.
  bool BeginListing(const CommandCompletion& done, const FesUserDataManager& user,
                    bool data_default, Trace::Text&& format) {
    if (!this->BeginCommand(done) ||
        !ResolveListingRoot(this->done_, user, this->prefix, data_default)) {
      return false;
    }
    this->AddContext(MakeCommandContext(std::move(format), this->prefix, NextCommandNumber()));
    this->LogPeer(user);
    return true;
  }

  // True, the command answered with 0x980009 "Canceled.", when the walk's step met the closed
  // gate (`error`) or the command is canceled (IsCommandCanceled): the step does nothing more.
  bool EndIfCanceled(const Error& error = Error()) {
    if (!IsCanceledError(error) && !IsCommandCanceled(*this)) {
      return false;
    }
    FinishCommand(this->done_, detail::MakeCanceledError());
    return true;
  }

  // Runs `walk` with one of the connection's walk slots (WalkSlots), which the walk keeps with
  // every directory reader it makes: at once when one is free, else once another walk of the
  // connection gives its slot back, the command holding no reader meanwhile. When the
  // connection ends first, or the command is canceled, the command ends as canceled and `walk`
  // never runs: no plug-in call is made for it.
  void WithWalkSlot(std::function<void(WalkSlot slot)>&& walk) {
    this->TakeWalkSlot(
        [self = this->shared_from_this(), walk = std::move(walk)](WalkSlot slot) mutable {
          if (self->EndIfCanceled(slot ? Error() : detail::MakeCanceledError())) {
            return;
          }
          walk(std::move(slot));
        });
  }

  // Stats the file `current_` into `stat_`; `statted` gets the result.
  void StatCurrent(std::function<void(const Error&)>&& statted) {
    CallFesfs(std::move(statted), [this](fesfs_done_t function, void* context) {
      this->fesfs_.ops->stat(this->fesfs_.fs, current_.c_str(), &stat_, function, context);
    });
  }

  // The full plug-in name of the file being statted: it outlives the stat call.
  std::string current_;
  fesfs_stat_t stat_{};
};

}  // namespace Kestrova::FesRequests
