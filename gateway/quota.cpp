#include "gateway/quota.h"

#include <utility>

#include "common/completion.h"
#include "common/thread.h"
#include "connection_manager/ties.h"
#include "gateway/front_end_server.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

using LoggingLib::kEvent;
using LoggingLib::kMajor;

// The fourth and fifth answer fields: -2 as its 64-bit pattern.
constexpr unsigned long kReservedField = 0xFFFFFFFFFFFFFFFEUL;

}  // namespace

uint64_t HalfQuota(int64_t quota) {
  constexpr double kTopBit = 9223372036854775808.0;  // 2^63
  const double half = static_cast<double>(static_cast<uint64_t>(quota)) * 0.5;
  if (half >= kTopBit) {
    return static_cast<uint64_t>(half - kTopBit) | (uint64_t{1} << 63);
  }
  return static_cast<uint64_t>(half);
}

void GetQuota::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, prefix);
}

void GetQuota::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, quota, half_quota, used, reserved1, reserved2, count);
}

GetQuotaCommand::GetQuotaCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ListingCommand(StatisticLib::FlowNames::kGetQuotaCommand, std::move(user_data)) {}

void GetQuotaCommand::Start(const CommandCompletion& done,
                            const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginListing(done, *user_data, false, KESTROVA_TEXT("Get quota for prefix '%1%'#%x2%"))) {
    return;
  }
  quota = static_cast<uint64_t>(user_data->GetQuota());
  half_quota = HalfQuota(user_data->GetQuota());
  used = 0;
  reserved1 = kReservedField;
  reserved2 = kReservedField;
  count = 0;
  WithWalkSlot([this](WalkSlot slot) { StartWalk(std::move(slot)); });
}

void GetQuotaCommand::StartWalk(WalkSlot slot) {
  const std::shared_ptr<GetQuotaCommand> self = shared_from_this();
  // The walk keeps the slot until its last reader has gone, whatever the depth it reaches.
  auto walk = std::make_shared<RecursiveDirReader>(
      prefix,
      [self, slot = std::move(slot)](const fesfs_dirent_t& entry, const std::string& path) {
        self->WalkEntry(entry, path);
      },
      [self](const Error& error) { self->WalkDone(error); },
      // Weak: the walk's other callbacks hold the command already.
      [weak = std::weak_ptr<GetQuotaCommand>(self)] {
        const std::shared_ptr<GetQuotaCommand> command = weak.lock();
        return !command || IsCommandCanceled(*command);
      });
  walk_ = walk;
  walk->Start();
}

void GetQuotaCommand::WalkEntry(const fesfs_dirent_t& entry, const std::string& path) {
  // Canceled, the walk is not asked for more: it goes, with its reader, after this step.
  if (EndIfCanceled()) {
    return;
  }
  // Keeps the walk and the reader whose entry this is until the entry's work is done.
  std::shared_ptr<RecursiveDirReader> walk = LockRecursiveDirReader(walk_);
  if (entry.type == FESFS_DIRENT_FILE) {
    current_ = path;
    StatCurrent([self = shared_from_this(), walk = std::move(walk)](const Error& error) {
      self->EntryStatted(error);
    });
    return;
  }
  ++count;
  GetExecutionPool()->Post([walk = std::move(walk)] { walk->EntryRead(); });
}

void GetQuotaCommand::EntryStatted(const Error& error) {
  // The stat's completion holds the walk and its reader.
  std::shared_ptr<RecursiveDirReader> walk = LockRecursiveDirReader(walk_);
  // Canceled, the sizes still to come are lost: a sum without them would be a wrong answer.
  if (EndIfCanceled(error)) {
    return;
  }
  if (error && error.GetCode() != kNoEntryCode) {
    // A file whose size is unknown makes any sum a wrong one.
    KESTROVA_LOG(*this, kMajor, "stat error: {%1%}.", error);
    KESTROVA_LOG(*this, kMajor, "Command failed: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  if (!error) {
    ++count;
    used += stat_.allocated;
  }
  walk->EntryRead();
}

void GetQuotaCommand::WalkDone(const Error& error) {
  // Canceled after the last directory was read, the answer still reaches nobody: it is not
  // logged as a success.
  if (EndIfCanceled(error)) {
    return;
  }
  if (!error) {
    ++count;
  } else if (error.GetCode() == kNoEntryCode) {
    // The root does not exist: nothing was counted, so nothing is added.
    if (count != 0) {
      ++count;
    }
  } else {
    // Part of the tree was never read: what was gathered is no answer for the prefix.
    KESTROVA_LOG(*this, kMajor, "Can't recursively read dir: {%1%}.", error);
    KESTROVA_LOG(*this, kMajor, "Command failed: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  KESTROVA_LOG(*this, kEvent, "Command succeeded.");
  FinishCommand(done_);
}

}  // namespace Kestrova::FesRequests
