#include "gateway/front_end_server.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/async/synchronize.h"
#include "common/xmlloader.h"
#include "gateway/allocation_info.h"
#include "gateway/append_file.h"
#include "gateway/clone_file.h"
#include "gateway/command.h"
#include "gateway/create_file.h"
#include "gateway/delete_file.h"
#include "gateway/file_info.h"
#include "gateway/file_info_list.h"
#include "gateway/front_end_server_modules.h"
#include "gateway/handshake.h"
#include "gateway/lock_file.h"
#include "gateway/long_requests.h"
#include "gateway/quota.h"
#include "gateway/read_file.h"
#include "gateway/rename_file.h"
#include "gateway/sparser.h"
#include "gateway/swap.h"
#include "gateway/truncate_file.h"
#include "logging_lib/severity.h"
#include "ssl/server_connection_manager.h"
#include "ssl/socket_ssl.h"
#include "statistics/flow_names.h"

namespace Kestrova {
namespace {

using LoggingLib::kDebug;
using LoggingLib::kMajor;
using LoggingLib::kMinor;
using LoggingLib::kRaredump;
using LoggingLib::kWarning;

const Error kSuccess;

// The statuses the plug-in reports besides success.
constexpr int32_t kNoEntry = FESFS_STATUS_NO_ENTRY;
constexpr int32_t kExists = FESFS_STATUS_EXISTS;
constexpr int32_t kNotSupported = FESFS_STATUS_NOT_SUPPORTED;

// The text of the last dynamic-loading failure. Main thread only: start and stop.
std::string DlErrorText() {
  const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): one thread loads plug-ins
  return text != nullptr ? std::string(text) : std::string("(error while obtaining error)");
}

// The Error of a plug-in status. The errors name "operator()": they are the plug-in
// completion's, whatever function maps them.
Error MakeFesfsError(int32_t status) {
  const auto function = KESTROVA_TEXT("operator()");
  switch (status) {
    case FESFS_STATUS_OK:
      return kSuccess;
    case kNoEntry:
      return {0x980028, __LINE__, KESTROVA_SOURCE_TEXT, function,
              KESTROVA_TEXT("fesfs error: No such file or directory")};
    case kExists:
      return {0x98041A, __LINE__, KESTROVA_SOURCE_TEXT, function,
              KESTROVA_TEXT("fesfs error: File exists")};
    case kNotSupported:
      return {0x988072, __LINE__, KESTROVA_SOURCE_TEXT, function,
              KESTROVA_TEXT("fesfs error: Operation not supported")};
    default:
      return {0x980071,
              __LINE__,
              KESTROVA_SOURCE_TEXT,
              function,
              KESTROVA_TEXT("fesfs error: 0x%x1%"),
              static_cast<uint32_t>(status)};
  }
}

// Where MakeFesfsPath reports a refused name: no context, since the name says it all.
const LoggingLib::Log& NameLogger() {
  static const LoggingLib::Log kLogger;
  return kLogger;
}

// True when `path` has a component "..", that is a ".." between two '/' or the string's ends.
bool HasParentComponent(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// A decimal number, blanks around it allowed; false for anything else or beyond 32 bits.
bool ReadDecimal(const std::string& text, uint64_t& value) {
  std::size_t at = 0;
  std::size_t end = text.size();
  const auto is_blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (at < end && is_blank(text[at])) {
    ++at;
  }
  while (end > at && is_blank(text[end - 1])) {
    --end;
  }
  if (at == end) {
    return false;
  }
  value = 0;
  for (; at < end; ++at) {
    if (text[at] < '0' || text[at] > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    if (value > UINT32_MAX) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ----- The call gate --------------------------------------------------------------------------

bool FesfsCallGate::Enter() noexcept {
  uint64_t state = state_.load(std::memory_order_relaxed);
  do {
    if ((state & kClosed) != 0) {
      return false;
    }
    // Acquire pairs with Close's release: a call counted here was counted before the close.
  } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed));
  return true;
}

void FesfsCallGate::EnterAlways() noexcept {
  state_.fetch_add(1, std::memory_order_acq_rel);
}

void FesfsCallGate::Leave() {
  const uint64_t state = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (state == kClosed) {
    // The waiter checks the count under the mutex, so a wake-up sent under it is never lost.
    ScopedLock<Mutex> lock(&mutex_);
    condition_.NotifyAll();
  }
}

void FesfsCallGate::Open() noexcept {
  state_.fetch_and(~kClosed, std::memory_order_acq_rel);
}

void FesfsCallGate::Close() noexcept {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
}

bool FesfsCallGate::IsOpen() const noexcept {
  return (state_.load(std::memory_order_acquire) & kClosed) == 0;
}

uint64_t FesfsCallGate::GetCallsInPlugin() const noexcept {
  return state_.load(std::memory_order_acquire) & ~kClosed;
}

uint64_t FesfsCallGate::WaitForCalls(const Clock::time_point& deadline) {
  ScopedLock<Mutex> lock(&mutex_);
  while (GetCallsInPlugin() != 0) {
    if (!condition_.Wait(lock, deadline)) {
      break;
    }
  }
  return GetCallsInPlugin();
}

FesfsCallGate& GetFesfsCallGate() {
  static FesfsCallGate gate;
  return gate;
}

// ----- The bridge -----------------------------------------------------------------------------

namespace detail {

FesfsCompletionPair WrapEnteredCompletion(std::function<void(const Error&)>&& done) {
  auto* heap = new std::function<void(const Error&)>(std::move(done));
  done = nullptr;
  return {&FesfsCompletion, heap};
}

Error MakeCanceledError() {
  return KESTROVA_ERROR(0x980009, "Canceled.");
}

}  // namespace detail

FesfsCompletionPair WrapCompletion(std::function<void(const Error&)>&& done) {
  GetFesfsCallGate().EnterAlways();
  return detail::WrapEnteredCompletion(std::move(done));
}

void MapFesfsStatus(std::function<void(const Error&)>* done, int32_t status) noexcept {
  try {
    PostCompletion(std::move(*done), MakeFesfsError(status));
  } catch (const Error& error) {
    error.ReportUnhandled();
  } catch (...) {
    Error::Report(KESTROVA_TEXT("The completion of a fesfs call is lost: %1%."), kSuccess);
  }
  delete done;  // NOLINT(cppcoreguidelines-owning-memory): made by WrapCompletion
  // Last: once the count is off, the stop may unmount and unload the plug-in.
  try {
    GetFesfsCallGate().Leave();
  } catch (const Error& error) {
    error.ReportUnhandled();
  }
}

extern "C" void FesfsCompletion(void* context, int32_t status) {
  MapFesfsStatus(static_cast<std::function<void(const Error&)>*>(context), status);
}

// ----- File names -----------------------------------------------------------------------------

std::string MakeFesfsPath(const std::string& name) {
  std::string path;
  path.reserve(name.size() + 1);
  path.push_back('/');
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == ':' && at + 1 < name.size() && name[at + 1] == ':') {
      path.push_back('/');
      ++at;
    } else {
      path.push_back(name[at]);
    }
  }
  // The plug-in reads a C string: "a/..\0x" would reach it as "a/..". Hence a NUL byte is
  // refused like a ".." component, and ".." is looked for per component, which also covers a
  // final "/.." of a string shorter than three characters.
  if (name.find('\0') != std::string::npos || HasParentComponent(path)) {
    const ErrorT<0x98005C> error(
        __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT,
        KESTROVA_TEXT("Path '%1%' contains parent directory symbol ('..')"), name);
    KESTROVA_LOG(NameLogger(), kMinor, "%1%.", static_cast<const Error&>(error));
    throw error;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference): as logged
  }
  return path;
}

std::string MakeMdsPath(const std::string& path) {
  if (path.size() < 2) {
    return {};
  }
  std::string name;
  name.reserve(path.size() + 8);
  for (std::size_t at = 1; at < path.size(); ++at) {
    if (path[at] == '/') {
      name += "::";
    } else {
      name.push_back(path[at]);
    }
  }
  return name;
}

const std::string& GetFesfsPathSeparator() {
  static const std::string kSeparator = "/";
  return kSeparator;
}

uint64_t NextSequenceNumber() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ----- The module -----------------------------------------------------------------------------

FrontendServer::FrontendServer() {
  AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("FrontendServer"), nullptr));
}

FrontendServer::~FrontendServer() = default;

void FrontendServer::PublishSettings(std::shared_ptr<const SettingsType> settings) {
  ScopedLock<Mutex> lock(&settings_mutex_);
  settings_.swap(settings);
  // The previous record goes with `settings`, outside the mutex.
}

std::shared_ptr<const FrontendServer::SettingsType> FrontendServer::GetSettings() const {
  ScopedLock<Mutex> lock(&settings_mutex_);
  return settings_;
}

void FrontendServer::LoadConfiguration(const Xml::Section& section) {
  auto settings = std::make_shared<SettingsType>();
  Xml::Load(settings->FesfsPluginPath, *section["FesfsPluginPath"]);
  if (const std::shared_ptr<Xml::Section> params = section.FindChild("FesfsParams")) {
    Xml::Load(settings->FesfsParams, *params);
  }
  settings->OpenLockedFilesByName = Xml::HasFlag(section, "OpenLockedFilesByName");
  PublishSettings(std::move(settings));
  Reconfigure(section);
}

void FrontendServer::Reconfigure(const Xml::Section& section) {
  const std::shared_ptr<const SettingsType> current = GetSettings();
  auto settings =
      current ? std::make_shared<SettingsType>(*current) : std::make_shared<SettingsType>();
  if (const std::shared_ptr<Xml::Section> flush = section.FindChild("FlushTimeout")) {
    Xml::Load(settings->FlushTimeout, *flush);
    // A negative sum would be no read deadline at all for the append stream, and half of it
    // lies below every elapsed time: refused like a bad "SampleSize".
    if (settings->FlushTimeout.count() < 0) {
      KESTROVA_THROW(0x9801FF, "The check parameter %1% ended with error.", flush->GetName());
    }
  }
  if (const std::shared_ptr<Xml::Section> sample = section.FindChild("SampleSize")) {
    // A sample of 0 bytes (K = 0, or a K whose bytes wrap at 32 bits) would make every read
    // loop for ever on empty samples, so such a K is refused here rather than taken.
    uint64_t kilobytes = 0;
    if (!ReadDecimal((*sample)["K"]->GetText(), kilobytes) || kilobytes == 0 ||
        kilobytes > kMaxSampleKilobytes) {
      KESTROVA_THROW(0x9801FF, "The check parameter %1% ended with error.", sample->GetName());
    }
    settings->SampleSize = static_cast<uint32_t>(kilobytes) << 10;
  }
  if (const std::shared_ptr<Xml::Section> locks = section.FindChild("LocksTimeout")) {
    Xml::Load(settings->LocksTimeout, *locks);
  }
  PublishSettings(std::move(settings));
}

void FrontendServer::Start() {
  running_ = std::make_unique<StatisticLib::Counted>(
      StatisticLib::MakeFlow(StatisticLib::FlowNames::kServiceNameGateway), 1);
  const std::shared_ptr<const SettingsType> settings = GetSettings();
  KESTROVA_ASSERT(settings != nullptr);

  plugin_ = dlopen(settings->FesfsPluginPath.c_str(), RTLD_LAZY);
  if (plugin_ == nullptr) {
    KESTROVA_THROW(0x980073, "Fesfs plugin load error: {%1%}", DlErrorText());
  }
  dlerror();  // NOLINT(concurrency-mt-unsafe): clears it; one thread loads plug-ins
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym gives an address only
  const auto mount = reinterpret_cast<fesfs_mount_fn>(dlsym(plugin_, "fesfs_mount"));
  if (mount == nullptr) {
    KESTROVA_THROW(0x980073, "Can't locate fesfs_mount: {%1%}", DlErrorText());
  }

  // The plug-in reads the one pointer at this address; nothing follows it.
  const char* const params = settings->FesfsParams.c_str();
  const Error mounted =
      Async::Synchronize([this, mount, &params](std::function<void(const Error&)>&& done) {
        const FesfsCompletionPair pair = WrapCompletion(std::move(done));
        mount(&params, &fesfs_, pair.first, pair.second);
      });
  if (mounted.GetCode() != 0) {
    throw mounted;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference): unchanged
  }
  {
    ScopedLock<Mutex> lock(&settings_mutex_);
    mounted_ = fesfs_;
  }
  // Operations pass from now on, until the stop closes the gate again.
  GetFesfsCallGate().Open();
  FesRequests::GetCommandGate().Open();
  RegisterAcceptors();
  if (Ssl::ServerConnectionManager* const manager = Ssl::ServerConnectionManager::instance.load()) {
    // Clients that connected while the modules started have waited in the listener's backlog:
    // they are taken only now that every request type has its acceptor and the TLS context
    // exists, and "Started." then means that a client can be served.
    manager->StartServing();
  }
  KESTROVA_LOG(*this, kRaredump, "Started. Built: Mar  3 2017/14:41:17");
}

void FrontendServer::Stop() {
  // Requests keep arriving until the connection manager stops, after this module. A command
  // that began now would meet the unmount half-way; so new commands answer "Canceled." at
  // once, and the running ones end their work before the plug-in's gate closes. One deadline
  // bounds both waits.
  const Clock::time_point deadline = Clock::now() + stop_wait_;
  FesfsCallGate& commands = FesRequests::GetCommandGate();
  commands.Close();
  KESTROVA_LOG(*this, kDebug, "Stopping: new requests are canceled.");
  // Streams that only their clients would end are ended here, so that their commands are gone
  // before the unmount: reads and appends at once (what was acknowledged is in the file).
  // Walks end at their next step; creates and replaces after the sample under way, answering
  // 0x980009 themselves.
  FesRequests::EndWatchedStreams(detail::MakeCanceledError());
  uint64_t running = commands.WaitForCalls(std::min(deadline, Clock::now() + stream_grace_));
  if (running != 0) {
    // A create or replace whose client sends nothing more is answered 0x980009 now.
    FesRequests::EndStopTargets();
    running = commands.WaitForCalls(std::min(deadline, Clock::now() + stream_grace_ / 2));
  }
  // A command whose call is still in the plug-in owes its client an answer that the client may
  // well read: its connection stays until that call has ended (within the deadline). The gate
  // wakes nobody while open, hence the short waits.
  const FesfsCallGate& calls = GetFesfsCallGate();
  bool waited_for_plugin = false;
  while (running != 0 && calls.GetCallsInPlugin() != 0 && Clock::now() < deadline) {
    waited_for_plugin = true;
    running = commands.WaitForCalls(std::min(deadline, Clock::now() + kCallInPluginPoll));
  }
  if (running != 0 && waited_for_plugin) {
    // The last call has just left the plug-in, and its command is still on its way to the
    // answer (its completion is queued on the pool): closing the connections now would cut
    // that answer off. It needs only the CPU, so this wait ends as soon as it is sent.
    running = commands.WaitForCalls(std::min(deadline, Clock::now() + stream_grace_ / 2));
  }
  if (running != 0) {
    // What is left waits for clients that do not read what they are sent. Their connections
    // end now; after that only the plug-in's calls can hold the commands.
    if (Ssl::ServerConnectionManager* manager = Ssl::ServerConnectionManager::instance.load()) {
      manager->CloseConnections();
    }
    running = commands.WaitForCalls(deadline);
  }
  if (running != 0) {
    KESTROVA_LOG(*this, kMajor, "%1% commands still running after the stop's wait.", running);
  }

  // Then the client locks, while the gate is still open: the handles that no operation
  // uses are handed to the plug-in now, so the wait below counts their closes and they land
  // before the unmount. A handle an operation still holds closes when it ends; after the stop,
  // that close meets the closed gate.
  ReleaseLockTable();

  FesfsCallGate& gate = GetFesfsCallGate();
  gate.Close();
  // The plug-in's code may run as long as a call is in it: unloading it then would unmap that
  // code under the plug-in's threads.
  bool unloadable = true;
  const uint64_t left = gate.WaitForCalls(deadline);
  if (left != 0) {
    KESTROVA_LOG(*this, kMajor, "%1% fesfs calls still running after the stop's wait.", left);
    unloadable = false;
  }

  if (running != 0) {
    // A command still alive may hold a handle open: the file system stays mounted under it.
    KESTROVA_LOG(*this, kMajor, "The fesfs plugin stays mounted.");
    unloadable = false;
  } else if (fesfs_.fs != 0) {
    dlerror();  // NOLINT(concurrency-mt-unsafe): clears it; one thread loads plug-ins
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym gives an address only
    const auto umount = reinterpret_cast<fesfs_umount_fn>(dlsym(plugin_, "fesfs_umount"));
    if (umount == nullptr) {
      KESTROVA_LOG(*this, kMajor, "Can't locate fesfs_umount: {%1%}.", DlErrorText());
    } else {
      // Waited for at most as long as the calls: a plug-in that never ends its unmount must
      // not hold the process's stop. The state outlives this frame for a late completion.
      struct Unmount {
        // The plug-in may write the record it is handed, even after a late completion: it
        // gets a copy of its own, never what commands read.
        fesfs_mount_t record{};
        Mutex mutex;
        Condition condition;
        bool done KESTROVA_GUARDED_BY(mutex) = false;
        Error result KESTROVA_GUARDED_BY(mutex);
      };

      auto state = std::make_shared<Unmount>();
      state->record = fesfs_;
      const FesfsCompletionPair pair = WrapCompletion([state](const Error& error) {
        ScopedLock<Mutex> lock(&state->mutex);
        state->done = true;
        state->result = error;
        state->condition.NotifyAll();
      });
      umount(&state->record, pair.first, pair.second);
      const Clock::time_point umount_deadline = Clock::now() + stop_wait_;
      ScopedLock<Mutex> lock(&state->mutex);
      while (!state->done && state->condition.Wait(lock, umount_deadline)) {
      }
      if (!state->done) {
        KESTROVA_LOG(*this, kMajor, "fesfs_umount did not complete within the stop's wait.");
        unloadable = false;
      } else if (state->result.GetCode() != 0) {
        KESTROVA_LOG(*this, kMajor, "fesfs_umount error: {%1%}.", state->result);
        unloadable = false;
      }
    }
  }

  if (plugin_ != nullptr) {
    if (!unloadable) {
      KESTROVA_LOG(*this, kMajor, "The fesfs plugin stays loaded.");
    } else if (dlclose(plugin_) != 0) {
      KESTROVA_LOG(*this, kMajor, "Can't unload fesfs plugin: {%1%}.", DlErrorText());
    }
  }
  KESTROVA_LOG(*this, kRaredump, "Stopped.");
}

ConnectionManagerImpl& FrontendServer::GetConnectionManager() {
  Ssl::ServerConnectionManager* manager = Ssl::ServerConnectionManager::instance.load();
  KESTROVA_ASSERT(manager != nullptr);
  return *manager;
}

void FrontendServer::RegisterAcceptors() {
  if (Ssl::ServerConnectionManager::instance.load() == nullptr) {
    // Only a server built without the connection manager (a test of the module alone).
    KESTROVA_LOG(*this, kWarning, "No connection manager: no request acceptor registered.");
    return;
  }
  // The order of the request table; each later command adds its row at its place.
  AddRequestAcceptor<FesRequests::HandshakeCommand>();
  AddRequestAcceptor<FesRequests::SparseFileCommand>();
  AddRequestAcceptor<FesRequests::TruncateFileCommand>();
  AddRequestAcceptor<FesRequests::CloneFileCommand>();
  AddRequestAcceptor<FesRequests::GetFileInfoCommand>();
  AddRequestAcceptor<FesRequests::GetFileXInfoCommand>();
  AddRequestAcceptor<FesRequests::GetFileInfoListCommand>();
  AddRequestAcceptor<FesRequests::GetAllocationInfoCommand>();
  AddRequestAcceptor<FesRequests::GetFileSizeCommand>();
  AddRequestAcceptor<FesRequests::DeleteFileCommand>();
  AddRequestAcceptor<FesRequests::RenameFileCommand>();
  AddRequestAcceptor<FesRequests::SwapFilesCommand>();
  AddRequestAcceptor<FesRequests::LockFileCommand>();
  AddRequestAcceptor<FesRequests::UnlockFileCommand>();
  AddRequestAcceptor<FesRequests::ExtendedOpenCreateCommand>();
  AddRequestAcceptor<FesRequests::GetQuotaCommand>();
  // The long requests after the short ones, in the table's order: AppendFile, CreateFile,
  // ReplaceFile, ReadFile.
  AddLongRequestAcceptor<FesRequests::AppendFile>(FesRequests::StartAppendFile);
  AddLongRequestAcceptor<FesRequests::CreateFile>(FesRequests::StartCreateFile);
  AddLongRequestAcceptor<FesRequests::ReplaceFile>(FesRequests::StartReplaceFile);
  AddLongRequestAcceptor<FesRequests::ReadFile>(FesRequests::StartReadFile);
}

std::shared_ptr<FesUserDataManager> FrontendServer::MakeUserData(
    const std::shared_ptr<Network::AsyncStream>& stream) {
  auto* socket = dynamic_cast<Ssl::Socket*>(stream.get());
  if (socket == nullptr) {
    KESTROVA_THROW(0x9800C8, "The request's stream carries no client certificate.");
  }
  // Immutable and the same for every request of the connection: built at its first request
  // (the peer's address rendered, the certificate's names and quota read) and reused after.
  return std::static_pointer_cast<FesUserDataManager>(
      socket->IdentityRecord([socket] { return std::make_shared<FesUserDataManager>(*socket); }));
}

class FrontendServer::ConnectionAnswers {
 public:
  explicit ConnectionAnswers(const FrontendServer& server) : server_(server) {}

  ConnectionAnswers(const ConnectionAnswers&) = delete;
  ConnectionAnswers& operator=(const ConnectionAnswers&) = delete;

  // The connection's last request in flight has let it go: the failures after the first are
  // written as one line. A request accepted from now on starts the connection's next record.
  ~ConnectionAnswers() {
    const uint64_t failed = failed_.load(std::memory_order_relaxed);
    if (failed > 1) {
      KESTROVA_LOG(server_, kMinor, "%1% more client requests of the connection failed.",
                   static_cast<unsigned long>(failed - 1));
    }
  }

  // Counts one failed answer: true for the connection's first.
  bool Failed() { return failed_.fetch_add(1, std::memory_order_relaxed) == 0; }

 private:
  const FrontendServer& server_;
  std::atomic<uint64_t> failed_{0};
};

std::shared_ptr<FrontendServer::ConnectionAnswers> FrontendServer::AnswersOf(
    const std::shared_ptr<Network::AsyncStream>& stream) const {
  auto* socket = dynamic_cast<Ssl::Socket*>(stream.get());
  if (socket == nullptr) {
    // No connection object to keep the record in (MakeUserData refuses such a stream before
    // this is reached): the request counts its failure alone.
    return std::make_shared<ConnectionAnswers>(*this);
  }
  // Kept by the connection's socket, so this costs one lock of that socket and no lock that
  // the requests of every connection share.
  return std::static_pointer_cast<ConnectionAnswers>(
      socket->SharedRecord([this] { return std::make_shared<ConnectionAnswers>(*this); }));
}

void FrontendServer::LogRequestResult(const Error& result, ConnectionAnswers& answers) const {
  if (result.GetCode() == 0 || answers.Failed()) {
    LogRequestResult(result);
  }
}

void FrontendServer::AcceptRequest(const RequestFactory& factory,
                                   const std::shared_ptr<Network::AsyncStream>& stream,
                                   const std::weak_ptr<Dispatcher>& dispatcher) const {
  std::shared_ptr<BasicRequest> command = factory(MakeUserData(stream));
  BasicRequest::Completion completion = [this, answers = AnswersOf(stream)](const Error& result) {
    LogRequestResult(result, *answers);
  };
  GetConnectionManager().ExecuteServerRequest(stream, dispatcher, std::move(command),
                                              std::move(completion));
}

void FrontendServer::LogRequestResult(const Error& result) const {
  if (result.GetCode() == 0) {
    KESTROVA_LOG(*this, kDebug, "Client request finished successfully.");
  } else {
    KESTROVA_LOG(*this, kMajor, "Client request failed with error: %1%.", result);
  }
}

void FillApplicationInfo(ApplicationInfo& info) {
  FillFrontEndServerInfo(info);
}

}  // namespace Kestrova
