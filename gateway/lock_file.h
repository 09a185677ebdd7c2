#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/front_end_server.h"
#include "gateway/short_command.h"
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
class LockFileCommand : public ShortCommand<LockFileCommand, LockFile> {
 public:
  explicit LockFileCommand(std::shared_ptr<FesUserDataManager> user_data);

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

  bool kept_ = false;
  // The connection's identity (its user data), which the lock's cached handle counts against.
  const void* connection_ = nullptr;
};

// Serves UnlockFile: the metadata server's UnlockFile, then RemoveLock. No plug-in call.
class UnlockFileCommand : public ShortCommand<UnlockFileCommand, UnlockFile> {
 public:
  explicit UnlockFileCommand(std::shared_ptr<FesUserDataManager> user_data);

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  void MdsUnlocked(const Error& error);
};

// ----- Extended open/create ---------------------------------------------------------------------
//
// Opens a file under a client lock in one exchange: the metadata server grants a new lock (lock
// id 0) or keeps the client's, the plug-in opens the file with a mode made from the flags and
// the lock type, the handle is registered with the lock in the lock table (which owns it from
// then on and closes it when the entry goes), and the answer is the lock id with the file's
// information triple.
//
// Request ExtendedOpenCreate, id 0x56525704dd904e10; body path: string, sub: string, flags: u8,
// lock: u64, lock type: u8 (0 shared, 1 normal, 2 exclusive); answer (code 0 only) lock: u64,
// time in ms: u64, logical size: u64, second size: u64.
//
// | flag          | bit  | plug-in open               | metadata server's flags byte |
// |---------------|------|----------------------------|------------------------------|
// | CREATE        | 0x01 | + 0x10, through the retry  | -                            |
// |               |      | that makes missing folders |                              |
// | TRUNCATE      | 0x02 | + 0x20; lock type 2 only   | -                            |
// | NEW_FILE      | 0x04 | + 0x40                     | -                            |
// | REPLACE_LOCKS | 0x08 | base mode 0x01 (read)      | 0x08                         |
// | (always)      |      | 0x100                      | 0x01                         |
//
// The base mode is 0x01 for lock type 0 or with REPLACE_LOCKS, else 0x82; a read-only handle
// under a normal or exclusive lock is registered as read-only, so the first write request under
// the lock opens the file for writing. Bits above 0x08 only show in the log. TRUNCATE without lock
// type 2 is refused with 0x98005C and a lock type above 2 with 0x980000 "Wrong lock level", both
// before anything is sent or opened. A failure after the grant gives a new lock back (UnlockFile)
// and removes its lock-table entry, closing the handle; a kept lock is left as it is. The answer is
// then the failure, never the unlock's.
inline constexpr uint64_t kExtendedOpenCreateRequestId = 0x56525704dd904e10;

class ExtendedOpenCreate : public BasicRequestT<kExtendedOpenCreateRequestId> {
 public:
  static constexpr uint64_t kRequestId = kExtendedOpenCreateRequestId;

  // The flag bits.
  static constexpr unsigned char CREATE = 0x01;         // NOLINT(readability-identifier-naming)
  static constexpr unsigned char TRUNCATE = 0x02;       // NOLINT(readability-identifier-naming)
  static constexpr unsigned char NEW_FILE = 0x04;       // NOLINT(readability-identifier-naming)
  static constexpr unsigned char REPLACE_LOCKS = 0x08;  // NOLINT(readability-identifier-naming)

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  unsigned char flags = 0;
  // The client's lock, or 0; the answer's lock id once the metadata server has granted it.
  unsigned long lock = 0;
  unsigned char lock_type = 0;
  // Time in milliseconds, logical size, second size.
  std::tuple<unsigned long, unsigned long, unsigned long> info{0, 0, 0};
};

// The names of the flag bits set in `flags`, in bit order, joined by " | "; "no flags" when
// none is set. Bits above 0x08 are not named.
std::string MakeOpenFlagsText(unsigned char flags);

// The plug-in open flags of a request (0x100 included).
uint32_t MakeOpenMode(unsigned char flags, unsigned char lock_type);

class ExtendedOpenCreateCommand
    : public ShortCommand<ExtendedOpenCreateCommand, ExtendedOpenCreate> {
 public:
  explicit ExtendedOpenCreateCommand(std::shared_ptr<FesUserDataManager> user_data);

  // The request's handler, once the body has been read. Answers through `done` exactly once.
  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The steps, in order; each is the completion of the one before.
  void MdsOpened(const Error& error);
  void OpenFile();
  void FileOpened(const Error& error);
  void FileLocked(const Error& error);
  void FileStatted(const Error& error);
  // After the grant: keeps `error` for the answer and gives a new lock back.
  void OpenFailed(const Error& error);
  void Unlocked(const Error& error);

 private:
  bool kept_ = false;
  Error saved_;
  fesfs_stat_t stat_{};
  // Watches the name from before the open until the handle is registered: a delete, rename or
  // swap in between makes the registration refuse the handle, and the file is opened once more.
  std::shared_ptr<const FrontendServer::NameWatch> watch_;
  // Keeps the registered handle open until the command has done with it (the fstat), even
  // when a name change makes the lock table forget it meanwhile.
  std::shared_ptr<void> handle_hold_;
  bool reopened_ = false;
  // The connection's identity (its user data), which the cached handle counts against.
  const void* connection_ = nullptr;
};

}  // namespace Kestrova::FesRequests
