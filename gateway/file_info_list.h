#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/listing_command.h"
#include "gateway/read_dir.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// The listing of one directory: every entry's name with the same three values GetFileInfo
// answers for one file. Not recursive.
//
// | request         | id                 | request body   | response body (code 0 only)      |
// |-----------------|--------------------|----------------|----------------------------------|
// | GetFileInfoList | 0x47fa157df7d1ccb7 | prefix: string | count: u32, then per entry: name |
// |                 |                    |                | string, time in ms u64, size u64,|
// |                 |                    |                | second size u64                  |
//
// Entries come in byte order of their names (unsigned bytes, a shorter name before a longer one
// it begins). The prefix is in the "::" form and is placed under the head of the user's name
// prefix; an empty prefix under a plain head (no '#') lists "data". Files carry their stat
// record's values, directories (0, 0, 0); other kinds and files removed before their stat are
// left out. A missing directory is an empty listing; any other plug-in failure, of the opendir,
// a readdir or a file's stat, fails the request with its error.
//
// A listing reads its directory only while it holds one of the connection's walk slots, and
// one waiting for room in the connection's byte budget holds no directory open: it closes its
// reader, which gives the slot back, and, once room is given, takes a slot again, reopens the
// directory and passes over the names it has kept.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kGetFileInfoListRequestId = 0x47fa157df7d1ccb7;

class GetFileInfoList : public BasicRequestT<kGetFileInfoListRequestId> {
 public:
  static constexpr uint64_t kRequestId = kGetFileInfoListRequestId;

  // Time in milliseconds, logical size, second size.
  using Info = std::tuple<unsigned long, unsigned long, unsigned long>;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's prefix; the listing root (a plug-in path) once the command has started.
  std::string prefix;
  std::map<std::string, Info> files;
};

// Serves GetFileInfoList with a DirReader, one stat at a time. Made by the acceptor with
// make_shared; its steps run on pool workers one after the other, so it takes no lock.
class GetFileInfoListCommand : public ListingCommand<GetFileInfoListCommand, GetFileInfoList> {
 public:
  explicit GetFileInfoListCommand(std::shared_ptr<FesUserDataManager> user_data);

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The reader's entry: a file is statted (the reader waits for EntryStatted), a directory
  // recorded as (0, 0, 0); the reader's next step is posted for every other entry.
  void EntryRead(const fesfs_dirent_t& entry);
  // A file's stat: recorded unless it was removed meanwhile (0x980028).
  void EntryStatted(const Error& error);
  // The reader's end.
  void DirRead(const Error& error);

 private:
  // Opens the directory in a new reader that passes over the names `skip` answers true for;
  // the reader keeps `slot` for as long as it lives.
  void OpenReader(DirReader::SkipCheck&& skip, WalkSlot slot);
  // Posts the reader's next step.
  static void PostNext(std::shared_ptr<DirReader> reader);
  // Keeps an entry of the answer, counted against the connection's byte budget; false when
  // the walk must not go on now: the command has ended (the budget refused the answer), or
  // the entry waits for room. A listing that waits lets its reader go with the step that
  // called, closing its directory, and RoomGiven goes on in a new one.
  bool Record(const std::string& name, const Info& info);
  // The wait for room has ended: with room for a stretch of entries (asked for first when the
  // wait brought less) and a walk slot, the listing reopens its directory after the names it
  // kept; or it ends when the connection has.
  void RoomGiven(bool counted);

  std::weak_ptr<DirReader> reader_;
  // Counted by the budget and not yet taken by an entry.
  uint64_t room_left_ = 0;
  // Set once the listing has given its reader back during a wait.
  bool reopened_ = false;
};

}  // namespace Kestrova::FesRequests
