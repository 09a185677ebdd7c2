#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/open_file_command.h"
#include "gateway/user_data_manager.h"

// Sets a file's size through the plug-in's ftruncate, then syncs the file.
//
// | request      | id                 | request body                               | answer |
// |--------------|--------------------|--------------------------------------------|--------|
// | TruncateFile | 0x70f0bac4e6aa441c | path: string, sub: string, lock: u64 (0:   | none   |
// |              |                    | none), offset: u64 (the new size in bytes) |        |
//
// Under a lock the operation runs on the lock's handle with an exclusive admission
// (FrontendServer::StartLockedIO); the handle belongs to the lock table. Without a lock the
// file is opened read-write (0x103, no create) for the command alone, without admission, and
// closed when the command goes. The size is passed on as received.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kTruncateFileRequestId = 0x70f0bac4e6aa441c;

class TruncateFile : public BasicRequestT<kTruncateFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kTruncateFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  unsigned long lock = 0;
  unsigned long offset = 0;
};

class TruncateFileCommand : public OpenFileCommand<TruncateFileCommand, TruncateFile> {
 public:
  explicit TruncateFileCommand(std::shared_ptr<FesUserDataManager> user_data);

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The steps, in order; then Synced.
  void FileOpened(const Error& error);
  void Truncated(const Error& error);
};

}  // namespace Kestrova::FesRequests
