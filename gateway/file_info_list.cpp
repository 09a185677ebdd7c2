#include "gateway/file_info_list.h"

#include <algorithm>
#include <string>
#include <string_view>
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

constexpr uint64_t kWord = sizeof(void*);
// A map node: the tree's links and colour, the entry, and the allocator's word.
constexpr uint64_t kNodeBytes =
    4 * kWord + sizeof(std::pair<const std::string, GetFileInfoList::Info>) + kWord;
// The entry's five pieces (the name's length, the name and the three values) in the
// response's write list and again in the gathered write that sends it, each counted twice as
// the lists double when they grow, and the heap copy of the length with its owner's slot
// (doubling too).
constexpr uint64_t kAnswerBytes = 2 * 2 * 5 * sizeof(ConstBuffer) + 4 * kWord + 2 * kWord;

// The memory one entry takes until its answer has been written, which is what the budget
// bounds; its bytes on the wire are a fraction of it.
uint64_t EntryBytes(const std::string& name) {
  // A name longer than the string's own room gets a heap block.
  const uint64_t heap_name = name.size() > std::string().capacity() ? name.size() + 1 + kWord : 0;
  return kNodeBytes + heap_name + kAnswerBytes;
}

// What a listing that has given its reader back asks the budget for at a time: some hundreds
// of entries, so that a reopen and the readdirs that pass over the names kept are paid once
// per stretch rather than once per entry.
constexpr uint64_t kResumeRoom = uint64_t{256} << 10;

Error MakeBudgetError() {
  return KESTROVA_ERROR(0x98003F, "The connection's answers exceed its byte budget.");
}

}  // namespace

void GetFileInfoList::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, prefix);
}

void GetFileInfoList::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, files);
}

std::string MakeListingRoot(const UserDataManager& user, const std::string& prefix,
                            bool data_default) {
  const std::string& listed =
      prefix.empty() && data_default && user.IsPlainPrefixHead() ? GetDataStreamName() : prefix;
  std::string root = FileName(MakeFesfsPath(user.GetPrefixHead() + listed)).Path();
  // The walk joins the root and an entry's name with "/": the whole namespace is "".
  if (root == GetFesfsPathSeparator()) {
    root.clear();
  }
  return root;
}

bool ResolveListingRoot(CommandCompletion& done, const UserDataManager& user, std::string& prefix,
                        bool data_default) {
  try {
    prefix = MakeListingRoot(user, prefix, data_default);
  } catch (const Error& error) {
    FinishCommand(done, error);
    return false;
  }
  return true;
}

GetFileInfoListCommand::GetFileInfoListCommand(std::shared_ptr<FesUserDataManager> user_data)
    : ListingCommand(StatisticLib::FlowNames::kGetFileInfoListCommand, std::move(user_data)) {}

void GetFileInfoListCommand::Start(const CommandCompletion& done,
                                   const std::shared_ptr<FesUserDataManager>& user_data) {
  if (!BeginListing(done, *user_data, true,
                    KESTROVA_TEXT("Get files info list for prefix '%1%'#%x2%"))) {
    return;
  }
  WithWalkSlot([this](WalkSlot slot) { OpenReader(nullptr, std::move(slot)); });
}

void GetFileInfoListCommand::OpenReader(DirReader::SkipCheck&& skip, WalkSlot slot) {
  const std::shared_ptr<GetFileInfoListCommand> self = shared_from_this();
  // The slot goes with the reader: a listing that lets its reader go while it waits for room
  // lets another walk of the connection read meanwhile.
  auto reader = std::make_shared<DirReader>(
      prefix,
      [self, slot = std::move(slot)](const fesfs_dirent_t& entry) { self->EntryRead(entry); },
      [self](const Error& error) { self->DirRead(error); }, std::move(skip));
  reader_ = reader;
  reader->Start();
}

void GetFileInfoListCommand::EntryRead(const fesfs_dirent_t& entry) {
  // Canceled, the reader is not asked for more: it goes, closing its directory, with this step.
  if (EndIfCanceled()) {
    return;
  }
  // The reader handed the entry out from inside its own step: it is alive.
  std::shared_ptr<DirReader> reader(reader_);
  const char* const name = fesfs_dirent_name(&entry);
  switch (entry.type) {
    case FESFS_DIRENT_FILE:
      current_ = prefix + GetFesfsPathSeparator() + name;
      StatCurrent([self = shared_from_this(), reader = std::move(reader)](const Error& error) {
        self->EntryStatted(error);
      });
      return;
    case FESFS_DIRENT_DIRECTORY:
      if (!Record(name, Info{0, 0, 0})) {
        return;
      }
      PostNext(std::move(reader));
      return;
    default:
      PostNext(std::move(reader));
      return;
  }
}

void GetFileInfoListCommand::EntryStatted(const Error& error) {
  // The stat's completion holds the reader.
  std::shared_ptr<DirReader> reader(reader_);
  // Canceled, the rest of the listing cannot be read: no entry is made up for it.
  if (EndIfCanceled(error)) {
    return;
  }
  if (error && error.GetCode() != kNoEntryCode) {
    // The file's values are unknown: no made-up record stands for them.
    KESTROVA_LOG(*this, kMajor, "stat error: {%1%}.", error);
    KESTROVA_LOG(*this, kMajor, "Can't read dir: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  if (!error && !Record(current_.substr(prefix.size() + 1),
                        Info{stat_.GetTimeMs(), stat_.size, stat_.allocated})) {
    return;
  }
  reader->EntryRead();
}

bool GetFileInfoListCommand::Record(const std::string& name, const Info& info) {
  const auto [entry, added] = files.emplace(name, info);
  if (!added) {
    entry->second = info;
    return true;
  }
  const uint64_t bytes = EntryBytes(name);
  if (room_left_ >= bytes) {
    room_left_ -= bytes;
    return true;
  }
  // Once the listing has given its reader back, it asks for a stretch of entries at a time:
  // behind other waiting answers every ask waits again, and each wait costs it a reopen.
  uint64_t asked = reopened_ ? std::max(bytes, kResumeRoom) : bytes;
  // Set before the ask: a wait's resume step may run at once on another worker.
  room_left_ = asked - bytes;
  AnswerRoom room = HoldAnswerBytes(
      asked, [self = shared_from_this()](bool counted) { self->RoomGiven(counted); });
  if (room == AnswerRoom::kRefused && asked > bytes) {
    // The stretch would pass what one answer may hold; the entry alone may still fit.
    asked = bytes;
    room_left_ = 0;
    room = HoldAnswerBytes(asked,
                           [self = shared_from_this()](bool counted) { self->RoomGiven(counted); });
  }
  switch (room) {
    case AnswerRoom::kHeld:
      return true;
    case AnswerRoom::kWait:
      // The entry is kept already (one entry past the budget at most). The reader is not: its
      // directory and buffer are given back with the step that met the wait, as the budget
      // counts neither and a wait lasts as long as the client does not read. RoomGiven
      // resumes in a new reader, after the names kept.
      return false;
    case AnswerRoom::kRefused:
      break;
  }
  files.erase(entry);
  KESTROVA_LOG(*this, kMajor, "Listing ended: {%1%}.", MakeBudgetError());
  FinishCommand(done_, MakeBudgetError());
  return false;
}

void GetFileInfoListCommand::RoomGiven(bool counted) {
  // Not counted: the connection ended while the listing waited.
  if (EndIfCanceled(counted ? Error() : detail::MakeCanceledError())) {
    return;
  }
  reopened_ = true;
  if (room_left_ == 0) {
    // The wait was for the kept entry alone. The directory is reopened only with room for a
    // stretch of entries in hand, so that what the reopened readers hold (their buffers and
    // descriptors) stays a fraction of the room counted for them, however many listings the
    // room given lets go at once.
    room_left_ = kResumeRoom;
    switch (HoldAnswerBytes(kResumeRoom,
                            [self = shared_from_this()](bool given) { self->RoomGiven(given); })) {
      case AnswerRoom::kHeld:
        break;
      case AnswerRoom::kWait:
        return;
      case AnswerRoom::kRefused:
        // No room for a stretch in one answer: it goes on entry by entry.
        room_left_ = 0;
        break;
    }
  }
  // Every name kept is passed over: the plug-in need not list in the same order again, and an
  // entry that comes back is not repeated. An entry left out before (removed, of another
  // kind) is looked at again, as if met for the first time.
  WithWalkSlot([this](WalkSlot slot) {
    OpenReader([self = shared_from_this()](
                   std::string_view name) { return self->files.contains(std::string(name)); },
               std::move(slot));
  });
}

void GetFileInfoListCommand::DirRead(const Error& error) {
  if (IsCanceledError(error)) {
    FinishCommand(done_, error);
    return;
  }
  if (error && error.GetCode() != kNoEntryCode) {
    KESTROVA_LOG(*this, kMajor, "Can't read dir: {%1%}.", error);
    FinishCommand(done_, error);
    return;
  }
  KESTROVA_LOG(*this, kEvent, "Found %1% files.", static_cast<uint64_t>(files.size()));
  FinishCommand(done_);
}

void GetFileInfoListCommand::PostNext(std::shared_ptr<DirReader> reader) {
  GetExecutionPool()->Post([reader = std::move(reader)] { reader->EntryRead(); });
}

}  // namespace Kestrova::FesRequests
