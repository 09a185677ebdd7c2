#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/buffer.h"
#include "common/exception.h"
#include "connection_manager/long_request_handler.h"
#include "data_streaming/data_sample.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/front_end_server.h"
#include "gateway/long_requests.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// The streamed read of one byte range of one file: the long request ReadFile (parameters
// path, sub, offset, size; see gateway/long_requests.h). After the parameter block, on the
// request's own connection (integers little-endian):
//
// | step           | direction        | content                                              |
// |----------------|------------------|------------------------------------------------------|
// | initial answer | server to client | u32 0, u32 the sample size (the SampleSize setting)  |
// | samples        | server to client | sample frames in file order: u32 header (the payload |
// |                |                  | size, | 0x80000000 on the last one), the payload     |
// | final answer   | server to client | u32 result code                                      |
//
// A request refused before the initial answer (a name with a ".." component 0x98005C, a file
// that cannot be opened, such as a missing one 0x980028) gets one u32, that code, and nothing
// more. Every sample is min(bytes left, sample size) long; a short read, the range's end or a
// read failure flags the sample last (after a failure it is empty and the final code is the
// failure's). A buffer that cannot be allocated ends the request the same way: an empty
// sample flagged last, then its code (0x98003F). A failed write to the client ends the request
// without a final code: the connection is shut.
//
// The file is opened for reading by the plug-in directly: no admission, no client lock, so a
// read runs beside any other operation on the file.
namespace Kestrova::FesRequests {

// The start function of ReadFile: makes the command and runs it. Every outcome reaches the
// client through `handler`. A pool worker.
void StartReadFile(std::shared_ptr<LongRequestHandler> handler,
                   std::shared_ptr<ReadFileParams> params,
                   std::shared_ptr<FesUserDataManager> user_data);

// Makes the buffer of a read of `size` bytes, or throws as AllocatedBuffer does when it cannot.
using ReadBufferAllocator = std::shared_ptr<MemoryBuffer> (*)(uint64_t size);
// Replaces the heap allocation of every read's buffer from now on (null: the heap again), so
// that a test can make it fail without exhausting the process's memory.
void SetReadBufferAllocatorForTest(ReadBufferAllocator allocator);

// Serves one ReadFile: open, the initial answer, then one read and one write at a time from a
// single buffer of min(size, SampleSize) bytes, then the final code. Made with make_shared;
// every pending step holds it. Its steps run on pool workers one after another, so it takes
// no lock.
class ReadFileCommand : public std::enable_shared_from_this<ReadFileCommand>,
                        private LoggingLib::LoggingClass {
 public:
  ReadFileCommand(std::shared_ptr<LongRequestHandler> handler, const ReadFileParams& params);
  ReadFileCommand(const ReadFileCommand&) = delete;
  ReadFileCommand& operator=(const ReadFileCommand&) = delete;
  // "Destroying." at Debug; closes the handle, if one was opened, ignoring the result.
  ~ReadFileCommand();

  // The command's place among the running ones, the plug-in path, the context, the peer line
  // and the open. A refused name ends the request with its code.
  void Start(const FesUserDataManager& user_data);

  void FileOpened(const Error& error);
  void ResponseSent(const Error& error);
  void ReadSample();
  void SampleRead(const Error& error);
  void SampleSent(const Error& error);

 private:
  // Writes the sample; a write that cannot even start ends as a failed one.
  void SendSample();

  // Taken at construction: a reconfiguration does not change a running read's sample size.
  const FrontendServer::SettingsType settings_;
  const std::shared_ptr<LongRequestHandler> handler_;
  // name, offset (the next one to read) and size (the bytes still to send).
  const std::shared_ptr<FileInfo> file_;
  std::string sub_;
  std::unique_ptr<StatisticLib::Counted> counter_;
  const fesfs_mount_t fesfs_;
  CommandTicket ticket_;
  uint64_t handle_ = 0;
  uint64_t bytes_read_ = 0;
  std::shared_ptr<DataSample> sample_;
  // The read failure that ended the stream; success otherwise.
  Error kept_error_;
};

}  // namespace Kestrova::FesRequests
