#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/application.h"
#include "common/clock.h"
#include "common/completion.h"
#include "common/condition.h"
#include "common/exception.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "connection_manager/long_request_handler.h"
#include "connection_manager/request.h"
#include "gateway/fesfs.h"
#include "gateway/file_name.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "network/async_stream.h"
#include "statistics/flow.h"

namespace Kestrova {

// ---------------------------------------------------------------------------------------------
// The bridge to the plug-in.
//
// The plug-in reports each call's end through a plain function and a context; the rest of the
// server works with completions that must run on the thread pool. WrapCompletion moves a
// completion to the heap and gives the pair to pass as the last two arguments of a plug-in
// call; FesfsCompletion, which the plug-in calls, maps the status (MapFesfsStatus) and posts the
// completion, so it never runs on the plug-in's thread nor inside the plug-in call.
//
// Every plug-in call passes the call gate (GetFesfsCallGate), which counts the calls that are
// in the plug-in, so that the server's stop can wait for them before it unmounts and unloads
// the plug-in. Operations go through CallFesfs, which refuses a call once the gate is closed.
// ---------------------------------------------------------------------------------------------

// The completion pair of one plug-in call: the function the plug-in calls and its context.
using FesfsCompletionPair = std::pair<fesfs_done_t, void*>;

// Counts the calls in the plug-in and refuses new ones once closed. One per process.
//
// Thread-safe. Enter and Leave take no lock, except the Leave that ends the last call while
// the gate is closed, which wakes the stop's wait.
class FesfsCallGate {
 public:
  FesfsCallGate() = default;
  FesfsCallGate(const FesfsCallGate&) = delete;
  FesfsCallGate& operator=(const FesfsCallGate&) = delete;
  ~FesfsCallGate() = default;

  // Counts one more call in the plug-in; false, counting nothing, when the gate is closed.
  bool Enter() noexcept;

  // Counts one more call whatever the state: the unmount, made once the gate is closed.
  void EnterAlways() noexcept;

  // Counts a call off; the last one of a closed gate wakes WaitForCalls.
  void Leave();

  void Open() noexcept;
  void Close() noexcept;
  bool IsOpen() const noexcept;

  // Waits until no call is in the plug-in or `deadline` has passed; returns how many are left.
  uint64_t WaitForCalls(const Clock::time_point& deadline);

  uint64_t GetCallsInPlugin() const noexcept;

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  // kClosed when closed, plus the calls in the plug-in. Starts closed: nothing is mounted.
  std::atomic<uint64_t> state_{kClosed};
  Mutex mutex_;
  Condition condition_;
};

// The process-wide call gate.
FesfsCallGate& GetFesfsCallGate();

// Moves `done` into a new heap object (leaving `done` empty) and returns the pair to pass to
// the plug-in, counting the call in the plug-in unconditionally (the mount and the unmount use
// it; operations go through CallFesfs instead). The heap object is freed when the plug-in calls
// the function of the pair; a pair that is never used leaks it and keeps the count up.
FesfsCompletionPair WrapCompletion(std::function<void(const Error&)>&& done);

// Maps `status` to an Error, posts `*done` with it to the thread pool, frees `done` and counts
// the call off the gate, in that order. `done` is a heap object of WrapCompletion or CallFesfs.
//   0           success
//   0x02850002  0x980028 "fesfs error: No such file or directory"
//   0x02850011  0x98041A "fesfs error: File exists"
//   0x02850012  0x988072 "fesfs error: Operation not supported"
//   other       0x980071 "fesfs error: 0x%x1%" with the status
// Any thread; never throws.
void MapFesfsStatus(std::function<void(const Error&)>* done, int32_t status) noexcept;

// The function the plug-in calls with the context of a completion pair: MapFesfsStatus.
extern "C" void FesfsCompletion(void* context, int32_t status);

namespace detail {
// The heap completion of a call already counted by the gate.
FesfsCompletionPair WrapEnteredCompletion(std::function<void(const Error&)>&& done);
// The error of a call refused by the closed gate: 0x980009 "Canceled.".
Error MakeCanceledError();
}  // namespace detail

// Makes one plug-in call through the gate: when the gate is open, `call` is run with the
// completion pair and must hand it to exactly one plug-in call; when it is closed, `call` is
// not run and `done` is posted with 0x980009 "Canceled.". Either way `done` runs once, on the
// thread pool.
//   CallFesfs(std::move(done), [&](fesfs_done_t function, void* context) {
//     fesfs.ops->stat(fesfs.fs, path.c_str(), &stat, function, context);
//   });
template <class Call>
void CallFesfs(std::function<void(const Error&)>&& done, Call&& call) {
  if (!GetFesfsCallGate().Enter()) {
    PostCompletion(std::move(done), detail::MakeCanceledError());
    return;
  }
  const FesfsCompletionPair pair = detail::WrapEnteredCompletion(std::move(done));
  std::forward<Call>(call)(pair.first, pair.second);
}

// ---------------------------------------------------------------------------------------------
// File names.
// ---------------------------------------------------------------------------------------------

// The plug-in path of an internal name: "/" followed by the name with every "::" turned into
// "/" (":::" gives "/:"). A name that holds a NUL byte, or whose path has a ".." component,
// throws 0x98005C "Path '%1%' contains parent directory symbol ('..')" naming `name`, logged
// first at Minor. Any thread.
std::string MakeFesfsPath(const std::string& name);

// The metadata-server name of a plug-in path: without the leading "/", every further "/" turned
// into "::"; "" for a path shorter than two characters. Any thread.
std::string MakeMdsPath(const std::string& path);

// "/", the separator of a directory path and an entry name.
const std::string& GetFesfsPathSeparator();

// The next value of a process-wide counter, from 1, unique and increasing across threads.
uint64_t NextSequenceNumber();

// ---------------------------------------------------------------------------------------------
// Parent directories (gateway/parent_dir.cpp).
//
// The client protocol has no request that makes a directory, yet clients name files in
// directories that need not exist. Every plug-in call that may create a file therefore runs
// through CreateWithParentDirRetry: when the call answers 0x980028 (no such file or directory),
// the missing parent directories are made, level by level, and the call runs once more.
// ---------------------------------------------------------------------------------------------

// A plug-in call that takes its completion and may create a file.
using FesfsOperation = std::function<void(std::function<void(const Error&)>&&)>;

// Runs `operation` with HandleFileCreationError as its completion: at most twice in all, the
// second time after MakeParentDir of `path` (a plug-in path) succeeded. `done` gets the final
// result exactly once, on the thread pool. Any thread.
void CreateWithParentDirRetry(const FesfsOperation& operation, const std::string& path,
                              std::function<void(const Error&)> done);

// The first attempt's completion: success goes to `done`; 0x980028 makes the parent
// directories and then runs `operation` again with `done` as its own completion; any other
// error goes to `done` unchanged.
void HandleFileCreationError(const Error& error, const FesfsOperation& operation,
                             const std::string& path, std::function<void(const Error&)> done);

// Makes the parent directory of the plug-in path `path` through the plug-in's mkdir, going up
// one level for every missing ancestor (each mkdir tried at most twice). `done` gets success
// once the parent was made, else the first error: the mkdir's (Major "mkdir error: {%1%}."
// or "mkdir retry error: {%1%}.") or 0x988075 "Wrong path given" for a path without "/"
// (Major "%1%."). Lines are written in the context "Make parent dir for '%1%'". Directories
// made stay. Needs the FrontendServer module (its mount record). Any thread.
void MakeParentDir(const std::string& path, std::function<void(const Error&)>&& done);

// The level an operation or a client lock holds on a file.
enum LockLevel : uint8_t {
  LOCK_SHARED = 0,        // NOLINT(readability-identifier-naming): the protocol's names
  LOCK_NORMAL = 1,        // NOLINT(readability-identifier-naming)
  LOCK_EXCLUSIVE = 2,     // NOLINT(readability-identifier-naming)
  LOCK_UNDETERMINED = 3,  // NOLINT(readability-identifier-naming): ask the metadata server
};

// ---------------------------------------------------------------------------------------------
// The module.
// ---------------------------------------------------------------------------------------------

// The handler of a long request of class X, which receives X's parameter block and then calls
// the function its acceptor was registered with. Defined with the long requests.
template <class X>
class LongRequestHandlerT;

// The last module of the server: loads and mounts the file-system plug-in at its start, keeps
// the mount record that the file commands copy, and owns the settings that they read. Unmounts
// and unloads the plug-in at its stop, once no call is in the plug-in.
//
// Threads: construction, LoadConfiguration, Reconfigure, Start, Stop and destruction on the
// main thread; GetSettings and GetFesfs from any thread.
class FrontendServer : public Module<FrontendServer>, public LoggingLib::LoggingClass {
 public:
  // Makes the command that serves one short request from the request's user data.
  using RequestFactory =
      std::function<std::shared_ptr<BasicRequest>(std::shared_ptr<FesUserDataManager>)>;

  // The start function of a long request of class `Request` (whose parameter tuple type is
  // Request::Params): makes the command and runs it; the command ends the request itself.
  template <class Request>
  using LongRequestStart = std::function<void(std::shared_ptr<LongRequestHandler>,
                                              std::shared_ptr<typename Request::Params>,
                                              std::shared_ptr<FesUserDataManager>)>;

  // Never changed once published: a change builds a new record and swaps the pointer.
  struct SettingsType {
    std::string FesfsPluginPath;  // NOLINT(readability-identifier-naming): the keys' names
    std::string FesfsParams;      // NOLINT(readability-identifier-naming)
    std::chrono::nanoseconds FlushTimeout{0};  // NOLINT(readability-identifier-naming)
    uint32_t SampleSize = 0x200000;            // NOLINT(readability-identifier-naming)
    std::chrono::nanoseconds LocksTimeout = std::chrono::seconds(300);  // NOLINT
    // Read at start only: every locked request opens its file by name and closes it at its end,
    // for a cluster that other front ends change behind this one's cached handles.
    bool OpenLockedFilesByName = false;  // NOLINT(readability-identifier-naming)
  };

  // The longest wait of Stop for the calls in the plug-in.
  static constexpr std::chrono::seconds kStopWait{30};

  // The moment the stop gives a create or replace to land the sample under way, and a client
  // to read the answers it is sent, before their connections are ended.
  static constexpr std::chrono::seconds kStreamGrace{1};

  // How often the stop looks whether the calls in the plug-in that hold commands have ended.
  static constexpr std::chrono::milliseconds kCallInPluginPoll{50};

  // The largest "K" of "SampleSize": a sample frame's header carries at most 0x3FFFFFFF payload
  // bytes, so with a larger sample every read of more than 1 GiB would end in a frame that
  // cannot be sent, after its initial answer and without a final code.
  static constexpr uint32_t kMaxSampleKilobytes = 1'048'575;

  // The lock table keeps at most this many idle handles for the locks of one connection, and
  // at most a quarter of the process's descriptor limit for all connections together (read at
  // the first store). Past either bound the least recently used idle handle is closed and
  // its lock forgets it: the next request under the lock asks the metadata server and opens the
  // file by name again. Without a bound, one client pipelining extended opens would keep a
  // descriptor per lock until every accept and handshake of every other client failed.
  static constexpr std::size_t kCachedHandlesPerConnection = 256;

  FrontendServer();
  FrontendServer(const FrontendServer&) = delete;
  FrontendServer& operator=(const FrontendServer&) = delete;
  ~FrontendServer() override;

  // Reads "FesfsPluginPath" (required: 0x98001B), "FesfsParams" (optional) and the flag
  // "OpenLockedFilesByName", publishes them, then runs Reconfigure. On a failure the settings in
  // force stay as they were.
  void LoadConfiguration(const Xml::Section& section) override;

  // Reads the optional "FlushTimeout", "SampleSize" (its "K", required: 0x98001B, must be a
  // decimal number from 1 to kMaxSampleKilobytes, else 0x9801FF naming "SampleSize") and
  // "LocksTimeout" over a copy of the settings in force, and publishes the copy. An absent
  // element keeps its value; the plug-in's path and parameters are kept. A failure raises
  // before anything is published.
  void Reconfigure(const Xml::Section& section) override;

  // Counts itself in "ServiceName_Gateway", loads the plug-in (dlopen with RTLD_LAZY), mounts
  // it (blocking until the mount's completion has run on the thread pool), opens the gates of
  // the plug-in's calls and of the commands, registers the request acceptors with the server
  // connection manager, in the order of the request table, lets the connection manager accept
  // (once the server's TLS context exists) and logs "Started.". Throws 0x980073 when the
  // plug-in or its fesfs_mount cannot be found, the mount's error, or the connection manager's
  // 0x9800C8 when there is no TLS context. A failed start leaves the plug-in loaded.
  void Start();

  // Closes the commands' gate (a command that starts from now on answers 0x980009 "Canceled."
  // before it calls anything), ends the read and append streams, and waits for the running
  // commands; after kStreamGrace it ends the create and replace streams and every client
  // connection, so that only calls in the plug-in can hold it longer. Then it closes the call
  // gate and waits for the calls in the plug-in, both waits within one kStopWait; then
  // unmounts (when mounted, and only when no command is left, as one may hold a handle) and
  // unloads the plug-in; the unload only when no call or command was left and the unmount
  // succeeded, since the plug-in's code may still run. Logs every failure; never throws.
  void Stop();

  // The settings in force; null before LoadConfiguration. Any thread.
  std::shared_ptr<const SettingsType> GetSettings() const;

  // A copy of the mount record, all zero until the mount filled it. Any thread.
  fesfs_mount_t GetFesfs() const {
    ScopedLock<Mutex> lock(&settings_mutex_);
    return mounted_;
  }

  // Registers the acceptor of the short request served by `Command` (a request class with
  // Command::kRequestId, constructed from the user data) on the server connection manager: a
  // request of that id makes its user data and a new Command, which the RPC layer then runs
  // (AcceptRequest). An id registered before keeps its first acceptor. Main thread.
  template <class Command>
  void AddRequestAcceptor() {
    RequestFactory factory =
        [](std::shared_ptr<FesUserDataManager> user_data) -> std::shared_ptr<BasicRequest> {
      return std::make_shared<Command>(std::move(user_data));
    };
    GetConnectionManager().AddAcceptor(
        Command::kRequestId,
        [this, factory = std::move(factory)](const std::shared_ptr<Network::AsyncStream>& stream,
                                             const std::weak_ptr<Dispatcher>& dispatcher) {
          AcceptRequest(factory, stream, dispatcher);
        });
  }

  // Registers the long request `Request` (with Request::kRequestId and Request::Params) on the
  // server connection manager: its handler receives the parameter block and then calls
  // AcceptLongRequest with `start`. Main thread.
  template <class Request>
  void AddLongRequestAcceptor(LongRequestStart<Request> start) {
    std::function<void(std::shared_ptr<LongRequestHandler>,
                       std::shared_ptr<typename Request::Params>)>
        accept =
            [this, start = std::move(start)](std::shared_ptr<LongRequestHandler> handler,
                                             std::shared_ptr<typename Request::Params> params) {
              AcceptLongRequest<Request>(start, std::move(handler), std::move(params));
            };
    GetConnectionManager().template AddLongRequestAcceptor<LongRequestHandlerT<Request>>(
        std::move(accept));
  }

  // Serves one short request: makes the user data of `stream`, the command with `factory`,
  // and runs it with ConnectionManagerImpl::ExecuteServerRequest, LogRequestResult being the
  // completion. An Error raised while the user data is made (a certificate without a common
  // name, a stream without a certificate) leaves before a command exists: the RPC layer logs
  // it and reads no more from the connection. A pool worker.
  void AcceptRequest(const RequestFactory& factory,
                     const std::shared_ptr<Network::AsyncStream>& stream,
                     const std::weak_ptr<Dispatcher>& dispatcher) const;

  // Starts one long request once its parameters have arrived: the user data of the handler's
  // stream, then start(handler, params, user data). An Error raised on the way is not caught.
  template <class Request>
  void AcceptLongRequest(const LongRequestStart<Request>& start,
                         std::shared_ptr<LongRequestHandler> handler,
                         std::shared_ptr<typename Request::Params> params) const {
    std::shared_ptr<FesUserDataManager> user_data = MakeUserData(handler->GetStream());
    start(std::move(handler), std::move(params), std::move(user_data));
  }

  // The completion of every short request: "Client request finished successfully." at Debug
  // for success (the response was written, whatever its code), "Client request failed with
  // error: %1%." at Major otherwise. Any thread.
  void LogRequestResult(const Error& result) const;

  // The failed answers of one connection. An answer fails only when its connection is gone or
  // failing (its write failed, or it was never run because the connection ended), and a client
  // that pipelines and vanishes fails every answer in flight at once: the first is logged at
  // Major, the rest only counted, and the count is written in one line, "%1% more client
  // requests of the connection failed." at Minor, when the last request of the connection in
  // flight lets the record go.
  class ConnectionAnswers;

  // The record of the connection of `stream`, shared by its requests in flight: made by the
  // first of them, ended by the last, and kept by the connection's TLS socket. Any thread.
  std::shared_ptr<ConnectionAnswers> AnswersOf(
      const std::shared_ptr<Network::AsyncStream>& stream) const;

  // The completion of a short request of a connection: as LogRequestResult, except that only
  // the connection's first failure is logged, the rest counted in `answers`. Any thread.
  void LogRequestResult(const Error& result, ConnectionAnswers& answers) const;

  // The user data of a request that arrived on `stream`, which must be a TLS stream: throws
  // 0x9800C8 for any other stream and FesUserDataManager's errors. Built at the connection's
  // first request and shared by its later ones (a build that throws is tried again by the
  // next). Any thread.
  static std::shared_ptr<FesUserDataManager> MakeUserData(
      const std::shared_ptr<Network::AsyncStream>& stream);

  // Shortens Stop's wait for the calls in the plug-in.
  void SetStopWaitForTest(std::chrono::nanoseconds wait) { stop_wait_ = wait; }

  // ----- Admission by lock level and the client lock table ------------------------------------
  // (gateway/io_admission.cpp and gateway/lock_table.cpp)
  //
  // Files are named by FileName, never by a raw path. Lock order: the file-table mutex and the
  // lock-table mutex are never held together; the settings mutex is taken only inside the
  // lock-table mutex. An admission token's end action takes the file-table mutex on the thread that
  // releases the token, so no token is ever released under it. Every completion is posted, never
  // called under a mutex.

  using Completion = std::function<void(const Error&)>;

  // The operations running on one file and the lock requests waiting for them.
  class LockedFileOperations {
   public:
    struct Queue {
      uint16_t running = 0;  // normal and exclusive: 0 or 1
      std::deque<Completion> waiters;
    };

    explicit LockedFileOperations(FileName file_name) : name(std::move(file_name)) {}

    // The file-table key; changed by a rename or swap, cleared by a delete.
    FileName name;
    Queue shared;
    Queue normal;
    Queue exclusive;

    Queue& At(LockLevel level);
    bool IsIdle() const;
  };

  // One client lock: the level granted here, the handle opened for it and its closer.
  struct LockEntry {
    LockLevel level = LOCK_UNDETERMINED;
    uint64_t handle = 0;
    uint64_t sequence = 0;  // changed by every use that renews the entry
    // Points at a guard that closes `handle`; every token made through the entry holds it too.
    std::shared_ptr<void> closer;
    // The file the entry stands for; empty once the file was deleted, renamed over or swapped,
    // which also forgets the handle.
    FileName name;
    // The level `handle` was opened at: a grant across shared and normal/exclusive drops it.
    LockLevel handle_level = LOCK_UNDETERMINED;
    // The connection the entry's handle counts against (an identity, only compared; null:
    // none, the server-wide bound only).
    const void* owner = nullptr;
    // The handle's place in the order of use of the cached handles (0: none recorded).
    uint64_t used = 0;
  };

  // Watches the file at one name while a handle is opened for it or a name change is under
  // way: a delete, rename or swap that touches the name meanwhile marks it `changed`, so that
  // a handle opened meanwhile is not stored (WatchName, AddFile); and `name` follows the file
  // through the renames and swaps recorded since, so that a name change can find the entries
  // of the file it changes wherever they are recorded by then.
  struct NameWatch {
    FileName name;         // under the lock-table mutex
    bool changed = false;  // under the lock-table mutex
  };

  // Admits one operation on `name` at `level` (0 to 2, else throws 0x980000) without waiting:
  // success with a new token in `*token` (chained to its previous value), or 0x98005C for an
  // empty name, 0x9801F7 for a conflict, `*token` untouched. The last release of the token
  // ends the operation.
  void StartIO(const FileName& name, LockLevel level, std::shared_ptr<void>* token,
               Completion&& done);

  // Queues a lock request (taking over `done`) that LockAcquired answers when the file's
  // running operations allow `level`; displaces older waiters. Used by AddFile.
  void QueueLock(const FileName& name, uint64_t lock, LockLevel level, uint64_t sequence,
                 Completion& done);

  // Registers `lock` on `name` at `level` (and `handle` for it when non-zero); done gets
  // success once the level is granted. With `watch` (of WatchName, taken before the open began)
  // a handle whose name a delete, rename or swap touched since is not stored, and done gets
  // 0x980028: the file the handle stands for may be one nobody can name any more. Returns the
  // handle's closer (empty for handle 0): a caller that goes on using the handle holds it until
  // it has finished, so that a forget of the entry meanwhile does not close the handle under
  // it; the handle closes when the last holder lets go. A `read_only` handle (opened for
  // reading whatever the level) is recorded as opened at the shared level: the first write
  // under a normal or exclusive lock opens the file anew. With "OpenLockedFilesByName" the entry
  // never keeps the handle: the returned closer is its only holder. A non-null `owner` (the
  // connection the request came on, compared only, never dereferenced) becomes the entry's
  // owner: its idle handles count against kCachedHandlesPerConnection. Storing a handle may close
  // the least recently used idle handles of the owner or of the server (see
  // kCachedHandlesPerConnection); a handle that any operation holds is never among them.
  std::shared_ptr<void> AddFile(const FileName& name, uint64_t lock, LockLevel level,
                                uint64_t handle, Completion&& done,
                                const std::shared_ptr<const NameWatch>& watch = nullptr,
                                bool read_only = false, const void* owner = nullptr);

  // As AddFile, for a handle opened while the caller holds an admission of `name` (a file made
  // only once admitted): the lock was registered and granted before that admission (AddLock),
  // so the handle is stored without queueing behind it; done gets 0x980411 when the entry went
  // meanwhile, and 0x980028 as AddFile when `watch` saw a name change.
  std::shared_ptr<void> AddAdmittedFile(const FileName& name, uint64_t lock, LockLevel level,
                                        uint64_t handle, Completion&& done,
                                        const std::shared_ptr<const NameWatch>& watch);

  // Starts watching `name` for deletes, renames and swaps until the result is released, which
  // must not happen under the lock-table mutex.
  std::shared_ptr<const NameWatch> WatchName(const FileName& name);
  // Whether a delete, rename or swap touched the name `watch` watches since it was taken.
  bool IsNameChanged(const NameWatch& watch);
  void AddLock(const FileName& name, uint64_t lock, LockLevel level, Completion&& done,
               const void* owner = nullptr);

  // The expiry step: removes the entry unless it was used since `sequence`; all ones removes
  // it at once.
  void ReleaseLock(uint64_t lock, uint64_t sequence);
  void RemoveLock(uint64_t lock);

  // The waiter of a lock request, granted (error 0) or displaced. A handle the entry keeps must
  // suit the level the metadata server now holds the lock at, granted here or not: a write
  // handle goes when the level becomes shared, and a displaced request across shared and
  // normal/exclusive drops the handle, so that the next locked request opens the file anew.
  void LockAcquired(const Error& error, uint64_t lock, LockLevel level, uint64_t sequence,
                    const Completion& done);

  // The re-keying after a name change. Each takes the watches (of WatchName) its command took
  // on the names it changes before the file system's call: a watch's `name` tells where the
  // entries of the file at that name are recorded by now, and a `changed` watch that another
  // name change touched the name meanwhile.
  //
  // Forgetting an entry's handle is always safe (the next request under the lock asks the
  // metadata server and opens the file at its name anew); moving it would be right only when
  // the file it reaches is the one at the new name, which the re-keying cannot know once name
  // changes overlap. So no handle ever moves: a name change forgets the handles of the entries
  // at, below and above the names it touches, and every operation that runs on a forgotten
  // handle keeps it open until it ends. A lock's entry (its level, its name) stays.

  // After a rename of `old_name` (a file, or a folder with everything below it) to `new_name`
  // (not empty), displacing the waiters of both: the file-table records move to the new name,
  // replacing those there; the lock entries of the file the rename replaced forget their
  // handles and names; every entry at, below or above either name forgets its handle; the
  // names of the renamed file's entries and watches move with it, or, when either watch was
  // touched meanwhile, the entries forget their names where they are recorded.
  void RenameFile(const FileName& old_name, const FileName& new_name,
                  const std::shared_ptr<const NameWatch>& source = nullptr,
                  const std::shared_ptr<const NameWatch>& destination = nullptr);

  // After a delete of `name`, displacing its waiters: the file-table record goes (running
  // operations keep their tokens), and the lock entries of the deleted file forget their
  // handles and names, both at `name` and where `watch` followed the file to; entries below or
  // above those names forget their handles.
  void DeleteFile(const FileName& name, const std::shared_ptr<const NameWatch>& watch = nullptr);

  // After a swap of the files at two names: the per-file records of the names are exchanged,
  // the two locks' entries exchange their levels and sequences (an entry whose partner held no
  // handle goes), and every entry of either file forgets its handle, at either name and where
  // the watches followed the files to (and entries below or above those names forget their
  // handles); the watches of either name follow their files.
  void SwapFileAndLockInfo(const FileName& name1, const FileName& name2, uint64_t lock1,
                           uint64_t lock2, const std::shared_ptr<const NameWatch>& watch1 = nullptr,
                           const std::shared_ptr<const NameWatch>& watch2 = nullptr);

  // ----- Locked I/O entry points (gateway/locked_io.cpp) ---------------------------------------
  //
  // A command that names a client lock runs on the handle the lock table holds for that lock,
  // under an admission of the file: on success `*handle` is that handle and `*token` an
  // admission token that also keeps the handle open until it is released. The handle belongs
  // to the lock table; the caller never closes it. A lock the table has no handle for (or a
  // handle recorded for another file) is looked up at the metadata server (GetLockInfo), the
  // file opened at the level answered, the handle registered with the lock (AddFile), and then
  // the operation admitted; a missing file that the request may make is made only once the
  // operation is admitted, so that a refused request leaves none behind. With
  // "OpenLockedFilesByName" every locked request takes that way and its handle closes when its
  // admission ends: another front end may have deleted, renamed or swapped the file since an
  // earlier request, and the plug-in cannot tell whether a handle still stands for the file at
  // its name. `done` is taken over (emptied) and called once, posted.

  // What a locked open may do to its file. Whether it reads or writes follows from the level
  // the metadata server holds the lock at; whether it may bring a missing file (and its
  // folders) into being, and empty the file once admitted, is the request's.
  struct LockedOpen {
    LockLevel level = LOCK_SHARED;  // the admission the operation takes on the file
    bool create = false;            // only requests that add data (create, append, replace)
    bool truncate = false;          // needs the lock exclusive; opens anew every time
  };

  // The open a locked request makes for a lock held at `held`, or why it makes none.
  struct LockedOpenChoice {
    uint32_t flags = 0;
    Error refused;
  };

  // | held            | flags                                         | refused              |
  // |-----------------|-----------------------------------------------|----------------------|
  // | shared          | 0x101 read                                    | with truncate:       |
  // |                 |                                               | 0x988070             |
  // | normal          | 0x182 write; 0x192 with create (and the       | with truncate:       |
  // |                 | parent-directory retry)                       | 0x988070             |
  // | exclusive       | as normal; a truncate empties the file only   |                      |
  // |                 | once admitted                                 |                      |
  // | above exclusive |                                               | 0x980000             |
  static LockedOpenChoice ChooseLockedOpen(const LockedOpen& open, LockLevel held);

  // Admits an operation at `open.level` under `lock`.
  void StartLockedIO(const FileName& name, uint64_t lock, const LockedOpen& open, uint64_t* handle,
                     std::shared_ptr<void>* token, Completion& done);

  // A replace: at LOCK_EXCLUSIVE, creating, the file always opened anew and emptied once
  // admitted; the metadata server must hold the lock as exclusive (else 0x988070).
  void StartTruncatingIO(const FileName& name, uint64_t lock, uint64_t* handle,
                         std::shared_ptr<void>* token, Completion& done);

  // The common body; with `ask_mds` false a lock without a usable entry is 0x980411 "Lock
  // disappeared" (the continuation of the locked open).
  void StartIOInternal(const Error& error, const FileName& name, uint64_t lock,
                       const LockedOpen& open, bool ask_mds, uint64_t* handle,
                       std::shared_ptr<void>* token, Completion& done);

  // What tests read of the tables: a snapshot of one file record and one lock entry.
  struct FileStateForTest {
    FileName name;
    uint16_t running[3] = {0, 0, 0};
    std::size_t waiting[3] = {0, 0, 0};
  };

  std::optional<FileStateForTest> GetFileStateForTest(const FileName& name);
  std::optional<LockEntry> GetLockEntryForTest(uint64_t lock);
  std::size_t GetFileCountForTest();
  std::size_t GetLockCountForTest();
  // The handles the lock table keeps open for its locks.
  std::size_t GetCachedHandleCountForTest();

  // The bounds on the idle handles the lock table keeps: per connection and for the server.
  struct CachedHandleBounds {
    std::size_t per_connection = kCachedHandlesPerConnection;
    std::size_t total = 0;
  };

  // Replaces the bounds (each at least 1). Unless set, the server-wide bound is read from the
  // descriptor limit at the first use, once the process limits are in force.
  void SetCachedHandleBoundsForTest(const CachedHandleBounds& bounds);

  // Makes the module call the plug-in of `mount` without a load and mount.
  void SetFesfsForTest(const fesfs_mount_t& mount) {
    fesfs_ = mount;
    ScopedLock<Mutex> lock(&settings_mutex_);
    mounted_ = mount;
  }

 private:
  using FileTable = std::map<FileName, std::shared_ptr<LockedFileOperations>>;

  // Grants the waiters the running counts allow, then drops the entry if idle and empty.
  void ProcessQueue(FileTable::iterator position) KESTROVA_REQUIRES(files_mutex_);
  // The end action of an admission.
  void EndIO(LockLevel level, LockedFileOperations& record);
  // Closes a lock's handle through the plug-in, logging a failure.
  void CloseHandle(uint64_t handle);
  // The closer of `handle`: closes it (CloseHandle) when the last holder lets go, unless the
  // server has gone meanwhile. Null for handle 0.
  std::shared_ptr<void> MakeHandleCloser(uint64_t handle);
  // The steps of the locked open (gateway/locked_io.cpp).
  struct Impl;
  // Whether the handle of `entry` serves `open` on `name` as it is.
  static bool ServesLockedOpen(const LockEntry& entry, const FileName& name,
                               const LockedOpen& open);
  // Posts ReleaseLock(lock, sequence) after the current LocksTimeout.
  void ScheduleRelease(uint64_t lock, uint64_t sequence) KESTROVA_REQUIRES(locks_mutex_);
  // Empties the lock table, releasing the closers outside its mutex.
  void ReleaseLockTable();
  // Records the handle of `entry` (of `lock`) as the most recently used one.
  void NoteHandleUse(uint64_t lock, LockEntry& entry) KESTROVA_REQUIRES(locks_mutex_);
  // Takes the record stamped `used` (LockEntry::used) out of the order of use, if it is there.
  void UnnoteHandle(uint64_t used) KESTROVA_REQUIRES(locks_mutex_);
  // Under the lock-table mutex, for a handle just opened for `lock` on `name` (AddFile,
  // AddAdmittedFile): whether it must not be stored, its refusal then posted to `done`. That is
  // 0x980028 when `watch` saw a delete, rename or swap touch the name since the open began, and
  // otherwise, with `entry_required`, 0x980411 when `lock` has no entry any more. A refusal
  // leaves the table as it was; the handle closes once its holders let go.
  bool RefuseOpenedHandle(const FileName& name, uint64_t lock,
                          const std::shared_ptr<const NameWatch>& watch, bool entry_required,
                          Completion& done) KESTROVA_REQUIRES(locks_mutex_);
  // Makes `handle` (non-zero, opened for `lock` on `name` at `handle_level`) the handle of the
  // entry of `lock`, which must be there. Its closer is taken from `closer`, which gets the
  // entry's previous one, to be released after the mutex; then the handle is recorded as the
  // most recently used, and the idle handles past the bounds are forgotten (BoundCachedHandles).
  void StoreHandle(uint64_t lock, const FileName& name, uint64_t handle, LockLevel handle_level,
                   std::shared_ptr<void>& closer, std::vector<std::shared_ptr<void>>& forgotten)
      KESTROVA_REQUIRES(locks_mutex_);
  // Makes the least recently used idle entries forget their handles (the closers go to
  // `forgotten`, released after the mutex) until `owner` and the server are within the bounds,
  // or only handles in use are left.
  void BoundCachedHandles(const void* owner, std::vector<std::shared_ptr<void>>& forgotten)
      KESTROVA_REQUIRES(locks_mutex_);
  // Makes the entries recorded under a name that `touched` accepts forget their handles and,
  // unless `keep_names`, their names (their closers go to `forgotten`, to be released after
  // the mutex), and marks the watches of such names as changed.
  template <class Touched>
  void ForgetNames(const Touched& touched, std::vector<std::shared_ptr<void>>& forgotten,
                   bool keep_names = false) KESTROVA_REQUIRES(locks_mutex_);
  // Moves the entries and watches at or below `from` to the names a rename to `to` gives them;
  // the watches are marked as changed.
  void MoveNames(const FileName& from, const FileName& to) KESTROVA_REQUIRES(locks_mutex_);
  // The file-table side of a rename: the records at or below `from` move to `to`, replacing
  // those there, and the waiters of both are displaced (released after the mutex: `replaced`).
  void MoveRecords(const FileName& from, const FileName& to,
                   std::vector<std::shared_ptr<LockedFileOperations>>& replaced);

  // The steps posted for later (expiry steps, closers, end actions, waiters) reach the module
  // through a weak pointer to this anchor and do nothing once it is gone. Its destruction,
  // first of the members, waits until no step is inside the module.
  class SelfAnchor {
   public:
    // The deleter runs on the thread that drops the last strong reference, after every other
    // holder's release; the promise hands that order to the waiting destructor.
    explicit SelfAnchor(FrontendServer* server)
        : self_(server, [this](FrontendServer*) { released_.set_value(); }) {}

    SelfAnchor(const SelfAnchor&) = delete;
    SelfAnchor& operator=(const SelfAnchor&) = delete;
    ~SelfAnchor();

    std::weak_ptr<FrontendServer> Get() const { return self_; }

   private:
    std::promise<void> released_;
    std::shared_ptr<FrontendServer> self_;
  };

 public:
  // ----- End of admission by lock level and the client lock table ------------------------------

 private:
  void PublishSettings(std::shared_ptr<const SettingsType> settings);

  // The server connection manager, which the acceptors are registered with.
  static ConnectionManagerImpl& GetConnectionManager();

  // Registers the acceptors of the requests, in the order of the request table.
  void RegisterAcceptors();

  std::unique_ptr<StatisticLib::Counted> running_;
  mutable Mutex settings_mutex_;
  std::shared_ptr<const SettingsType> settings_ KESTROVA_GUARDED_BY(settings_mutex_);
  void* plugin_ = nullptr;
  // Written by the plug-in during the mount, before any command exists; read-only afterwards.
  fesfs_mount_t fesfs_{};
  // The copy the commands take, published under the settings mutex once the mount is done:
  // the record above is the plug-in's to write (mount), and only the main thread touches it.
  fesfs_mount_t mounted_ KESTROVA_GUARDED_BY(settings_mutex_){};
  Mutex files_mutex_;
  FileTable files_ KESTROVA_GUARDED_BY(files_mutex_);
  Mutex locks_mutex_;
  std::map<uint64_t, LockEntry> locks_ KESTROVA_GUARDED_BY(locks_mutex_);
  std::set<NameWatch*> watches_ KESTROVA_GUARDED_BY(locks_mutex_);

  // The cached handles in their order of use, oldest first: by stamp (LockEntry::used) the
  // lock and its owner, and by owner the stamps. A record whose entry has since lost its handle
  // (a name change, a level change) stays until it is met or the entry goes; it is then
  // dropped, closing nothing.
  struct CachedHandle {
    uint64_t lock = 0;
    const void* owner = nullptr;
  };

  std::map<uint64_t, CachedHandle> cached_ KESTROVA_GUARDED_BY(locks_mutex_);
  std::set<std::pair<const void*, uint64_t>> cached_by_owner_ KESTROVA_GUARDED_BY(locks_mutex_);
  std::map<const void*, std::size_t> cached_per_owner_ KESTROVA_GUARDED_BY(locks_mutex_);
  uint64_t last_use_ KESTROVA_GUARDED_BY(locks_mutex_) = 0;
  CachedHandleBounds cached_bounds_ KESTROVA_GUARDED_BY(locks_mutex_);
  std::chrono::nanoseconds stop_wait_ = kStopWait;
  // How long the stop lets creates, replaces and unread answers go on before it ends their
  // connections.
  std::chrono::nanoseconds stream_grace_ = kStreamGrace;
  // Last: destroyed first (see SelfAnchor).
  SelfAnchor anchor_{this};
};

// FillApplicationInfo (common/application.h) is defined here: the program's identity, "Front
// end server", version 1.7 build 23, section "FrontEndServer".

}  // namespace Kestrova
