#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/listing_command.h"
#include "gateway/read_dir.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// The client's size quota and what a prefix takes of it. Reports only: the create, replace and
// append commands apply the quota themselves.
//
// | request  | id                 | request body   | response body (code 0 only)               |
// |----------|--------------------|----------------|-------------------------------------------|
// | GetQuota | 0xf498eaf781fde6ec | prefix: string | six u64: quota, half quota, used, -2, -2, |
// |          |                    |                | entry count                               |
//
// quota is the certificate's (-1 unlimited, 0 read-only) as its 64-bit pattern; half quota is
// HalfQuota of it; used sums the second sizes of every file of a recursive walk of the prefix's
// directory; the entry count counts every entry met, plus the root itself. A missing root is an
// empty success (used 0, count 0); files and directories removed while the walk goes are left
// out. Any other plug-in failure of the walk (an opendir, readdir or stat of any level) fails
// the request with its error: a sum that left part of the tree out would be a wrong answer.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kGetQuotaRequestId = 0xf498eaf781fde6ec;

// Half the quota's pattern read as unsigned, through a double: truncated toward zero, and a
// double of 2^63 or more converted by subtracting 2^63 and setting the top bit. -1 gives 2^63;
// quotas above 2^53 lose precision.
uint64_t HalfQuota(int64_t quota);

class GetQuota : public BasicRequestT<kGetQuotaRequestId> {
 public:
  static constexpr uint64_t kRequestId = kGetQuotaRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's prefix; the walk's root (a plug-in path) once the command has started.
  std::string prefix;
  unsigned long quota = 0;
  unsigned long half_quota = 0;
  unsigned long used = 0;
  unsigned long reserved1 = 0;
  unsigned long reserved2 = 0;
  unsigned long count = 0;
};

// Serves GetQuota with a RecursiveDirReader, one stat at a time: what it holds grows with the
// depth of the tree, not its width, and only while it holds one of the connection's walk slots
// (it walks once it has one). Made by the acceptor with make_shared; its steps run on pool
// workers one after the other, so it takes no lock.
class GetQuotaCommand : public ListingCommand<GetQuotaCommand, GetQuota> {
 public:
  explicit GetQuotaCommand(std::shared_ptr<FesUserDataManager> user_data);

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The walk's entry with its full plug-in path: a file is statted, anything else counted.
  void WalkEntry(const fesfs_dirent_t& entry, const std::string& path);
  // A file's stat: counted and summed; left out when removed meanwhile (0x980028); any other
  // failure ends the command with it.
  void EntryStatted(const Error& error);
  // The walk's end.
  void WalkDone(const Error& error);

 private:
  // Walks the tree from the root, the walk keeping `slot` while it reads.
  void StartWalk(WalkSlot slot);

  std::weak_ptr<RecursiveDirReader> walk_;
};

}  // namespace Kestrova::FesRequests
