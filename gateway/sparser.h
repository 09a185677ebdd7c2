#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/open_file_command.h"
#include "gateway/user_data_manager.h"

// Punching holes: the short request SparseFile makes regions of a file sparse through the
// plug-in and then flushes the file. Request body (integers little-endian, a string a u32 byte
// count and the bytes):
//
// | # | field   | encoding                   | meaning                                      |
// |---|---------|----------------------------|----------------------------------------------|
// | 1 | path    | string                     | the client's path                            |
// | 2 | sub     | string                     | the name's second string                     |
// | 3 | lock    | u64                        | the client lock; 0 for none                  |
// | 4 | offsets | u32 count, count u64 values| consecutive pairs, each one region           |
//
// No response body: the code alone. The pairs reach the plug-in as they came, in their order
// and unchecked (what a pair means is the plug-in's). An odd count is refused with 0x988072
// after the whole pairs before it were logged, and nothing is punched.
//
// With a lock the command runs exclusively on the lock's handle; without one it opens the file
// itself (read and write), takes no admission, and closes the handle after its answer.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kSparseFileRequestId = 0x9829a4998973610a;

class SparseFile : public BasicRequestT<kSparseFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kSparseFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  unsigned long lock = 0;
  std::vector<unsigned long> offsets;
};

// Serves SparseFile. Made by the acceptor with make_shared; its steps run on pool workers one
// after another, so it takes no lock.
class SparseFileCommand : public OpenFileCommand<SparseFileCommand, SparseFile> {
 public:
  explicit SparseFileCommand(std::shared_ptr<FesUserDataManager> user_data);

  // The request's handler, once the body has been read. Answers through `done` exactly once.
  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The steps, in order; then Synced.
  void FileOpened(const Error& error);
  void Sparsed(const Error& error);

 private:
  // The number of the command's context, which the region lines carry too.
  uint32_t sequence_ = 0;
};

}  // namespace Kestrova::FesRequests
