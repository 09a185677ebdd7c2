#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/completion.h"
#include "common/exception.h"
#include "common/trace.h"
#include "connection_manager/long_request_handler.h"
#include "gateway/file_name.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/log_context.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// What every file command shares: how it is counted, how it joins the running commands, how it
// turns the client's names into plug-in paths, how it names itself in the log and how it
// answers exactly once.
//
// A short command derives from std::enable_shared_from_this of itself, its request class and
// LoggingLib::LoggingClass. Its constructor takes the request's user data, counts itself in
// the flow named after its class (CommandCounter), copies the plug-in's mount record and sets
// the request's handler to its Start bound to the raw pointer and the user data, so that the
// handler keeps the user data alive but not the command. Start then runs, on a pool worker:
//
//   1. done kept; EnterCommand (0x980009 "Canceled." once the server's stop has begun);
//   2. ResolveFileName for each (path, sub): on an Error done is posted with it, nothing else;
//   3. the log context (MakeCommandContext) with the plug-in path(s) and the low 32 bits of
//      NextSequenceNumber, and the peer line at Event;
//   4. the first asynchronous step, its continuation bound to shared_from_this.
//
// Each continuation that ends the request logs its line and calls FinishCommand, which takes
// done out of its member and posts it: a command answers at most once, never on the stack that
// finished the I/O.
//
// A long command has no request base: it keeps the long-request handler, a copy of the
// settings and the mount record, and ends its request with LongRequestHandler::RespondFinally;
// a name error ends it at once with RespondFinally(handler, code, true) (ResolveLongCommandName).
namespace Kestrova::FesRequests {

using CommandCompletion = std::function<void(const Error&)>;

// The commands that run: a command holds a place from its start until it is destroyed, so that
// the server's stop can refuse new commands and wait for the running ones before it closes the
// plug-in's gate. Starts closed; FrontendServer::Start opens it and Stop closes it.
FesfsCallGate& GetCommandGate();

// One command's place among the running ones. Not copyable; the place is given back by the
// destructor. Any thread.
class CommandTicket {
 public:
  CommandTicket() = default;
  CommandTicket(const CommandTicket&) = delete;
  CommandTicket& operator=(const CommandTicket&) = delete;
  ~CommandTicket();

  // Takes a place; false, taking nothing, once the stop has begun. At most once.
  bool Take() noexcept;

 private:
  bool taken_ = false;
};

// The counter of a command class: 1 in the flow `flow_name` while the command lives.
std::unique_ptr<StatisticLib::Counted> MakeCommandCounter(const char* flow_name);

// The first step of every Start, after done has been kept: takes the command's place among the
// running ones. Once the stop has begun, takes done out of `done`, posts it with 0x980009
// "Canceled." and returns false: the command then calls nothing.
bool EnterCommand(CommandTicket& ticket, CommandCompletion& done);

// The same for a long command: once the stop has begun, the request ends at once with the
// final code 0x980009, the connection kept.
bool EnterLongCommand(CommandTicket& ticket, const std::shared_ptr<LongRequestHandler>& handler);

// True when a command that walks a directory (or works in many plug-in calls) should end at
// its next step with 0x980009 "Canceled.": its connection has ended, so nobody reads the
// answer, or the server's stop has begun. Checked between plug-in calls.
bool IsCommandCanceled(const BasicRequest& request);

// True for 0x980009 "Canceled.": what a call refused by the closed gate reports. A walk that
// meets it has lost the rest of its entries and must not answer as if it had read them.
inline bool IsCanceledError(const Error& error) {
  return error.GetCode() == 0x980009;
}

// The connections of the read and append streams under way, for the server's stop, which ends
// them at once rather than waiting for clients that may never end them: WatchForStop keeps
// `stream` and shuts it down with 0x980009 at once when the stop has begun already. Any
// thread.
void WatchForStop(const std::shared_ptr<Network::AsyncStream>& stream);

// A long command that the stop ends in a way of its own: a create or replace lands the sample
// under way and answers 0x980009, and only when its client sends nothing is it told to end
// from outside (EndForStop, any thread, at most once per stop).
class StopTarget {
 public:
  StopTarget() = default;
  StopTarget(const StopTarget&) = delete;
  StopTarget& operator=(const StopTarget&) = delete;
  virtual ~StopTarget() = default;

  virtual void EndForStop() = 0;
};

// Keeps `target` for EndStopTargets; tells it at once when the stop has begun already.
void WatchForStop(const std::weak_ptr<StopTarget>& target);

// The stop's steps, once the gate is closed: shuts down every watched stream with `error`;
// tells every watched target to end.
void EndWatchedStreams(const Error& error);
void EndStopTargets();

// The name of the client's (path, sub): MakeFileName(user, path, sub), which the command keeps
// and names the file by everywhere. An Error raised on the way is posted to done (taken out of
// its member) and nullopt returned; the command then opens no context and writes no line of its
// own.
std::optional<FileName> ResolveFileName(CommandCompletion& done, const UserDataManager& user,
                                        const std::string& path, const std::string& sub);

// The same for a long command: the name error ends the request with its code, the connection
// kept for the next request.
std::optional<FileName> ResolveLongCommandName(const std::shared_ptr<LongRequestHandler>& handler,
                                               const UserDataManager& user, const std::string& path,
                                               const std::string& sub);

// Takes done out of its member and posts it with `error` (success by default). A second call
// posts nothing: the member is empty by then.
void FinishCommand(CommandCompletion& done, const Error& error = Error());

// The same for a command whose I/O ran under an admission on its file: the admission is given
// back first. The RPC layer frees the command only after the answer is written, so a client
// that sends its next request on the file as soon as it reads this answer would otherwise meet
// the finished command still admitted and be refused. Only from a step that no other step of
// the command runs beside.
void FinishCommand(CommandCompletion& done, const Error& error, std::shared_ptr<void>& token);

// A copy of the plug-in's mount record, as every command that calls the plug-in takes it at its
// construction; all zero without a front-end server.
fesfs_mount_t CopyMountRecord();

// The low 32 bits of the next process-wide command number, shown after "#" in every context.
inline uint32_t NextCommandNumber() {
  return static_cast<uint32_t>(NextSequenceNumber());
}

// A command's log context: `format` with `args` as its parameters, formatted when a line is
// written.
template <class... Args>
std::shared_ptr<LoggingLib::LogContext> MakeCommandContext(Trace::Text&& format, Args&&... args) {
  return std::make_shared<LoggingLib::LogContext>(std::move(format),
                                                  Trace::MakeFeeder(std::forward<Args>(args)...));
}

}  // namespace Kestrova::FesRequests
