#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/front_end_server.h"
#include "gateway/short_command.h"
#include "gateway/user_data_manager.h"

// Exchanging two files in one step: the plug-in swaps what stands behind two open handles, then
// the server swaps its records of the two names and of the two client locks, so that each name
// and lock goes on with the other file's state. No response body (integers little-endian, a
// string is a u32 byte count and the bytes):
//
// | request   | id                 | request body                                             |
// |-----------|--------------------|----------------------------------------------------------|
// | SwapFiles | 0xa6332ff2ac61efd6 | path1, path2, sub1, sub2: string; lock1, lock2: u64      |
//
// The first file is (path1, sub1), the second (path2, sub2). A file named with a client lock
// is admitted exclusively under it and swapped through the lock's handle; a file with lock 0
// is opened for reading and writing without admission.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kSwapFilesRequestId = 0xa6332ff2ac61efd6;

class SwapFiles : public BasicRequestT<kSwapFilesRequestId> {
 public:
  static constexpr uint64_t kRequestId = kSwapFilesRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's paths; the plug-in paths once the command has started.
  std::string path1;
  std::string path2;
  std::string sub1;
  std::string sub2;
  unsigned long lock1 = 0;
  unsigned long lock2 = 0;
};

// Serves SwapFiles. The two opens run at once and meet at a barrier of two, which continues
// with the first failure or once both succeeded. Each open's completion holds the command, so
// an open that ends after the answer still finds it alive; what it obtained (a handle the
// command opened, an admission) is given back when the command goes. Steps run on pool
// workers; the two open completions may run at the same time, each writing only its own
// file's members.
class SwapFilesCommand : public ShortCommand<SwapFilesCommand, SwapFiles> {
 public:
  explicit SwapFilesCommand(std::shared_ptr<FesUserDataManager> user_data);
  // "Destroying." at Debug; closes the handles the command opened itself (first, then second;
  // not waiting), then gives the admissions back.
  ~SwapFilesCommand() override;

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The barrier's completion: "Error while opening files: {%1%}." at Major and its code, or
  // the plug-in's swap.
  void FilesOpened(const Error& error);

  // The swap's completion: "swap error: {%1%}." at Major and its code (no record exchanged),
  // or the records exchanged and success.
  void Swapped(const Error& error);

 private:
  // One file's side of the command.
  struct Side {
    // 0 until the open succeeds. Under a lock: the lock's handle, not the command's to close.
    uint64_t handle = 0;
    // Where the plug-in writes the handle of the command's own open; copied into `handle`
    // only on success.
    uint64_t opened = 0;
    // The admission under the file's lock; empty for lock 0.
    std::shared_ptr<void> token;
  };

  // Starts the open of one file; `arrive` gets its result.
  void Open(Side& side, const FileName& name, uint64_t lock,
            std::function<void(const Error&)>&& arrive);

  Side first_;
  Side second_;
  // The second file as its name resolution gave it; the first is name_.
  FileName name2_;
  // Follow the two files from before their opens until the re-keying, which then finds their
  // lock entries wherever a rename recorded them meanwhile.
  std::shared_ptr<const FrontendServer::NameWatch> watch1_;
  std::shared_ptr<const FrontendServer::NameWatch> watch2_;
};

}  // namespace Kestrova::FesRequests
