#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// Client locks: LockFile takes a lock on a file at the main metadata server (or renews one the
// client holds), registers it in the server's lock table and answers its id; a new normal or
// exclusive lock also makes sure the file exists, creating it empty with its folders. UnlockFile
// releases a lock at the metadata server and drops it from the lock table.
//
// | request    | id                 | request body                         | answer (code 0) |
// |------------|--------------------|--------------------------------------|-----------------|
// | LockFile   | 0x75197f49275c44b9 | path: string, sub: string, lock: u64 | lock: u64       |
// |            |                    | (0: a new one), type: u8 (0 shared,  |                 |
// |            |                    | 1 normal, 2 exclusive)               |                 |
// | UnlockFile | 0xae9dd83cb44e4aca | path: string, sub: string, lock: u64 | none            |
//
// Neither checks the certificate's quota: a read-only certificate may lock, and its new normal
// or exclusive lock creates the file.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kLockFileRequestId = 0x75197f49275c44b9;
inline constexpr uint64_t kUnlockFileRequestId = 0xae9dd83cb44e4aca;

class LockFile : public BasicRequestT<kLockFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kLockFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  // The lock to keep (0: a new one); once granted, the metadata server's id, answered.
  unsigned long lock = 0;
  unsigned char type = 0;
};

class UnlockFile : public BasicRequestT<kUnlockFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kUnlockFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;

  std::string path;
  std::string sub;
  unsigned long lock = 0;
};

// Serves LockFile: the metadata server's LockFile, AddLock, and for a new normal or exclusive
// lock the create (open 0x151 through the parent-directory retry, then close). Runs on pool
// workers, one step after the other.
class LockFileCommand : public std::enable_shared_from_this<LockFileCommand>,
                        public LockFile,
                        private LoggingLib::LoggingClass {
 public:
  explicit LockFileCommand(std::shared_ptr<FesUserDataManager> user_data);
  LockFileCommand(const LockFileCommand&) = delete;
  LockFileCommand& operator=(const LockFileCommand&) = delete;
  ~LockFileCommand() override = default;

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  void MdsLocked(const Error& error);
  void LockAdded(const Error& error);
  void FileCreated(const Error& error);
  void FileClosed(const Error& error);
  void Finish(const Error& error);

 private:
  // A new lock that could not be registered is given back to the metadata server, so that the
  // file is not left locked there with nothing here holding the lock; then `error` is answered.
  void ReleaseGranted(const Error& error);

  std::unique_ptr<StatisticLib::Counted> counter_;
  CommandCompletion done_;
  bool kept_ = false;
  const fesfs_mount_t fesfs_;
  uint64_t handle_ = 0;
  CommandTicket ticket_;
};

// Serves UnlockFile: the metadata server's UnlockFile, then RemoveLock. No plug-in call.
class UnlockFileCommand : public std::enable_shared_from_this<UnlockFileCommand>,
                          public UnlockFile,
                          private LoggingLib::LoggingClass {
 public:
  explicit UnlockFileCommand(std::shared_ptr<FesUserDataManager> user_data);
  UnlockFileCommand(const UnlockFileCommand&) = delete;
  UnlockFileCommand& operator=(const UnlockFileCommand&) = delete;
  ~UnlockFileCommand() override = default;

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  void MdsUnlocked(const Error& error);

 private:
  std::unique_ptr<StatisticLib::Counted> counter_;
  CommandCompletion done_;
  CommandTicket ticket_;
};

}  // namespace Kestrova::FesRequests
