#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/exception.h"
#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/mds_locked_command.h"
#include "gateway/user_data_manager.h"

// Deleting a file: the plug-in's unlink while the command holds the file exclusively.
//
// Request DeleteFile, id 0xa164c38b156b6f33; body path: string, sub: string, lock: u64 (0: no
// client lock); the answer is the result code alone.
//
// Under a client lock the command is admitted on the lock's handle (StartLockedIO, exclusive)
// and never speaks to the metadata server itself. Without one it takes an exclusive lock of its
// own first (LockFile, id 0, level 2) and gives it back (UnlockFile) before it answers, whatever
// happened in between; only a refused LockFile leaves nothing to give back. A file that does not
// exist counts as deleted (0); a failure to give the own lock back is logged and changes
// nothing in the answer. The exclusive admission lasts until the command is destroyed.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kDeleteFileRequestId = 0xa164c38b156b6f33;

class DeleteFile : public BasicRequestT<kDeleteFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kDeleteFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  // The client's lock; without one, the lock the metadata server granted to the command.
  unsigned long lock = 0;
};

class DeleteFileCommand : public MdsLockedCommand<DeleteFileCommand, DeleteFile> {
 public:
  explicit DeleteFileCommand(std::shared_ptr<FesUserDataManager> user_data);

  // The request's handler, once the body has been read. Answers through `done` exactly once.
  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The steps, in order; each is the completion of the one before.
  void MdsLocked(const Error& error);
  void IOStarted(const Error& error);
  void Unlinked(const Error& error);

  // Keeps `error` as the result and gives the own lock back (at once MdsUnlocked under a
  // client lock); then MdsUnlocked and Finish.
  void UnlockMds(const Error& error) { MdsLockedCommand::UnlockMds(error, name_); }

 private:
  // Follows the file from before the unlink until the re-keying, which then finds its entries
  // wherever a rename or swap recorded them meanwhile.
  std::shared_ptr<const FrontendServer::NameWatch> watch_;
};

}  // namespace Kestrova::FesRequests
