#include "gateway/swap.h"

#include <utility>

#include "common/async/barrier.h"
#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

// Read and write, plus the flag every open carries.
constexpr uint32_t kOpenFlags = FESFS_OPEN_ALWAYS | FESFS_OPEN_WRITE | FESFS_OPEN_READ;

}  // namespace

void SwapFiles::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, path1, path2, sub1, sub2, lock1, lock2);
}

void SwapFiles::SerializeResponseBody(RequestTaskBase& /*task*/) {}

SwapFilesCommand::SwapFilesCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ShortCommand(StatisticLib::FlowNames::kSwapFilesCommand, std::move(user_data)) {}

SwapFilesCommand::~SwapFilesCommand() {
  KESTROVA_LOG(*this, kDebug, "Destroying.");
  for (const auto& [side, lock] : {std::pair<Side*, uint64_t>{&first_, lock1}, {&second_, lock2}}) {
    if (side->handle != 0 && lock == 0) {
      // Nobody waits for the close: the request has been answered.
      CallFesfs([](const Error&) {},
                [this, handle = side->handle](fesfs_done_t function, void* context) {
                  fesfs_.ops->close(fesfs_.fs, handle, function, context);
                });
    }
  }
  // The admissions end here, first then second, after the closes were handed over.
  first_.token.reset();
  second_.token.reset();
}

void SwapFilesCommand::Start(const CommandCompletion& done,
                             const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginCommand(done, *user_data, path1, sub1) ||
      !ResolveName(*user_data, path2, sub2, name2_)) {
    return;
  }
  AddContext(MakeCommandContext(KESTROVA_TEXT("Swap files '%1%' and '%2%'#%x3%"), path1, path2,
                                NextCommandNumber()));
  KESTROVA_LOG(
      *this, kEvent, "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Lock1: 0x%x4%. Lock2: 0x%x5%.",
      user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(), lock1, lock2);
  if (name_ == name2_) {
    // Also two different (path, sub) pairs that name one file: a file swapped with itself
    // would be opened twice, or admitted exclusively twice under its own name.
    const Error refused = KESTROVA_ERROR(0x98005C, "File names must differ");
    KESTROVA_LOG(*this, kMinor, "%1%.", refused);
    FinishCommand(done_, refused);
    return;
  }
  watch1_ = FrontendServer::instance.load()->WatchName(name_);
  watch2_ = FrontendServer::instance.load()->WatchName(name2_);
  const Async::Barrier barrier = Async::MakeBarrier(
      2, Async::FirstErrorCombiner,
      [self = shared_from_this()](const Error& error) { self->FilesOpened(error); });
  // Each arrival holds the command: an open that ends after the other failed (and after the
  // answer) still writes into a live command, whose destruction then gives back what it got.
  Open(first_, name_, lock1,
       [self = shared_from_this(), barrier](const Error& error) { barrier(error); });
  Open(second_, name2_, lock2,
       [self = shared_from_this(), barrier](const Error& error) { barrier(error); });
}

void SwapFilesCommand::Open(Side& side, const FileName& name, uint64_t lock,
                            std::function<void(const Error&)>&& arrive) {
  if (lock != 0) {
    Completion done = std::move(arrive);
    FrontendServer::instance.load()->StartLockedIO(name, lock, {.level = LOCK_EXCLUSIVE},
                                                   &side.handle, &side.token, done);
    return;
  }
  CallFesfs(
      [&side, arrive = std::move(arrive)](const Error& error) {
        // Only this completion writes this side's handle; the barrier orders it before
        // FilesOpened, and the arrival's hold on the command before the destructor.
        if (error.GetCode() == 0) {
          side.handle = side.opened;
        }
        arrive(error);
      },
      [this, &side, &name](fesfs_done_t function, void* context) {
        fesfs_.ops->open(fesfs_.fs, name.Path().c_str(), kOpenFlags, &side.opened, function,
                         context);
      });
}

void SwapFilesCommand::FilesOpened(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "Error while opening files: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  KESTROVA_LOG(*this, kInfo, "File handles: 0x%x1%, 0x%x2%.", first_.handle, second_.handle);
  CallFesfs([self = shared_from_this()](const Error& outcome) { self->Swapped(outcome); },
            [this](fesfs_done_t function, void* context) {
              fesfs_.ops->swap(fesfs_.fs, first_.handle, second_.handle, function, context);
            });
}

void SwapFilesCommand::Swapped(const Error& error) {
  if (error.GetCode() != 0) {
    KESTROVA_LOG(*this, kMajor, "swap error: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  FrontendServer::instance.load()->SwapFileAndLockInfo(name_, name2_, lock1, lock2, watch1_,
                                                       watch2_);
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_);
}

}  // namespace Kestrova::FesRequests
