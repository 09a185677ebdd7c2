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

// Renaming a file: first at the metadata server (RenameFileOverwrite), then in the file system
// (the plug-in's rename_safe, making the destination's missing folders), while the command
// holds the source exclusively.
//
// Request RenameFile, id 0x06e3bc0c13fb4d1a; body source path: string, destination path:
// string, source sub: string, destination sub: string, lock: u64 (0: no client lock); the
// answer is the result code alone.
//
// Without a client lock the command takes an exclusive lock of its own on the source (LockFile,
// id 0, level 2) and gives it back before it answers: under the source when the metadata
// server refused the rename, under the destination once the metadata server has renamed the
// file (even when the file system's rename then fails: the metadata server's rename is not
// undone). Under a client lock the command neither takes nor gives back a lock, and the source
// is admitted before the metadata server is asked: a source that is not there answers 0x980028
// (the admission opens it without creating it), nothing is renamed anywhere, and the destination
// stays as it was. Only the source is admitted; the destination is not. A source that goes away
// after the admission, unseen by it, makes the file system's rename fail with 0x980028 once the
// metadata server has renamed: the lock's name is then given back there (destination to
// source, under the lock) before the answer, which stays 0x980028, and the handles cached for
// the source are forgotten, as after a delete. A metadata server that refuses the give-back
// (another client holds the source name) keeps the lock on the destination: logged at Major.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kRenameFileRequestId = 0x06e3bc0c13fb4d1a;

class RenameFile : public BasicRequestT<kRenameFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kRenameFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;

  // The client's paths; the plug-in paths once the command has started.
  std::string source;
  std::string destination;
  std::string source_sub;
  std::string destination_sub;
  // The client's lock; without one, the lock the metadata server granted to the command.
  unsigned long lock = 0;
};

class RenameFileCommand : public MdsLockedCommand<RenameFileCommand, RenameFile> {
 public:
  explicit RenameFileCommand(std::shared_ptr<FesUserDataManager> user_data);

  // The request's handler, once the body has been read. Answers through `done` exactly once.
  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The steps, in order; each is the completion of the one before; then UnlockMds (under the
  // name the metadata server knows the file by), MdsUnlocked and Finish. Under a client lock the
  // admission on the source comes first (SourceAdmitted), so that a refused one sends nothing
  // to the metadata server; without one, it follows the metadata server's rename.
  void SourceAdmitted(const Error& error);
  void MdsLocked(const Error& error);
  void MdsRenameFinished(const Error& error);
  void IOStarted(const Error& error);
  void RenameFinished(const Error& error);
  // Under a client lock, after the file system's rename found no file: the lock's name goes
  // back to the source at the metadata server, then UnlockMds with `error`.
  void GiveLockBack(const Error& error);

 private:
  // The destination as its name resolution gave it; the source is name_.
  FileName destination_name_;
  // Watch the two names from before the file system's rename until the re-keying: a name
  // change of either in between makes the re-keying forget the renamed file's names. Under a
  // client lock the source is watched from the start: a name change of it before the admission
  // opens the source anew, once.
  std::shared_ptr<const FrontendServer::NameWatch> source_watch_;
  std::shared_ptr<const FrontendServer::NameWatch> destination_watch_;
  int source_reopens_ = 1;
};

}  // namespace Kestrova::FesRequests
