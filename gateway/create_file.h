#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/exception.h"
#include "common/thread_annotations.h"
#include "connection_manager/long_request_handler.h"
#include "data_streaming/data_sample.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/front_end_server.h"
#include "gateway/long_requests.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// Whole-file writes under a client lock: the long requests CreateFile (appends to the file's
// end) and ReplaceFile (empties the file and writes it anew), both with the parameters path,
// sub and lock (see gateway/long_requests.h). After the parameter block, on the request's own
// connection (integers little-endian):
//
// | step                 | direction        | content                                       |
// |----------------------|------------------|-----------------------------------------------|
// | initial answer,      | server to client | u32 0, u32 SampleSize, u32 SampleSize, u64    |
// | CreateFile           |                  | start offset, u64 quota left                  |
// | initial answer,      | server to client | u32 0, u32 SampleSize, u64 quota left         |
// | ReplaceFile          |                  |                                               |
// | samples              | client to server | sample frames (data_streaming/socket_filters.h)|
// |                      |                  | of at most SampleSize bytes each; the flagged |
// |                      |                  | one is the last                               |
// | final answer         | server to client | u32 result code                               |
//
// The start offset is the file's logical size when it was opened, where the data begins; the
// quota left is the certificate's size quota as a u64 (unlimited: all ones). The quota is
// reported, not enforced.
//
// A request refused before the initial answer gets one u32, its code, in its place, and the
// connection serves the next request: a refused name (0x98005C), a read-only certificate
// (0x98006A), no lock (0x988072), an admission or open failure (0x9801F7 while another write
// runs on the file, the metadata server's error for a lock it does not know). After the
// initial answer: a sample that cannot be read (0x9801D7 above SampleSize) or an append that
// fails on a sample before the last one sends its code and then closes the connection, since
// the client's stream is out of step; an append failure on the last sample and an fsync failure
// send their code and keep the connection. Data appended before a failure stays in the file:
// a failed ReplaceFile leaves the file truncated or partly written.
//
// Both run under the client's lock, on the handle the lock holds: CreateFile admitted at the
// normal level (beside readers, never beside another write), ReplaceFile exclusively with the
// file truncated. The file is flushed once, after the last sample's append.
namespace Kestrova::FesRequests {

// The start functions of CreateFile and ReplaceFile: make the command and run it. Every
// outcome reaches the client through `handler`. A pool worker.
void StartCreateFile(std::shared_ptr<LongRequestHandler> handler,
                     std::shared_ptr<FileLockParams> params,
                     std::shared_ptr<FesUserDataManager> user_data);
void StartReplaceFile(std::shared_ptr<LongRequestHandler> handler,
                      std::shared_ptr<FileLockParams> params,
                      std::shared_ptr<FesUserDataManager> user_data);

// Serves one CreateFile or ReplaceFile: refusals, admission under the lock, the initial answer,
// then one receive and one append at a time into and from a single buffer of SampleSize bytes,
// one fsync, the final code. Made with make_shared; every pending step holds it. Its steps run
// on pool workers one after another; only the stop's EndForStop comes from outside, and the
// stop mutex decides which of it and a receive's completion ends the stream.
//
// At the server's stop the sample under way still lands; then what was appended is synced and
// the request ends with 0x980009, the connection closed (the client's further samples would
// follow). A client that sends nothing more is answered 0x980009 from EndForStop.
class CreateFileCommand : public std::enable_shared_from_this<CreateFileCommand>,
                          public StopTarget,
                          private LoggingLib::LoggingClass {
 public:
  CreateFileCommand(std::shared_ptr<LongRequestHandler> handler, const FileLockParams& params,
                    bool replace);
  CreateFileCommand(const CreateFileCommand&) = delete;
  CreateFileCommand& operator=(const CreateFileCommand&) = delete;
  // "Destroying." at Debug. The handle is the lock's and stays open; the token's release ends
  // the admitted write.
  ~CreateFileCommand() override;

  // The plug-in path, the context, the refusals and the admission.
  void Start(const FesUserDataManager& user_data);

  void FileOpened(const Error& error);
  void HaveStartOffset(const Error& error);
  void ResponseSent(const Error& error);
  void ReceiveSample();
  void SampleReceived(const Error& error);
  void Appended(const Error& error);
  void Synced(const Error& error);

  void EndForStop() override;

 private:
  // Taken at construction: a reconfiguration does not change a running write's sample size.
  const FrontendServer::SettingsType settings_;
  const std::shared_ptr<LongRequestHandler> handler_;
  // name, lock and size quota.
  const std::shared_ptr<FileInfo> file_;
  std::string sub_;
  const bool replace_;
  std::unique_ptr<StatisticLib::Counted> counter_;
  const fesfs_mount_t fesfs_;
  // Before the token: the admission ends before the command gives its place back.
  CommandTicket ticket_;
  uint64_t handle_ = 0;
  // The admission on the file; given back before every final code, as the client may send its
  // next request on the file the moment it reads that code.
  std::shared_ptr<void> token_;
  fesfs_stat_t stat_{};
  fesfs_append_result_t append_output_{};
  std::shared_ptr<DataSample> sample_;
  // The values of the initial answer, alive until it is written.
  uint64_t start_offset_ = 0;
  uint64_t quota_left_ = 0;
  // The bytes appended so far, and whether the stop ended the stream before its last sample.
  uint64_t written_ = 0;
  bool ended_by_stop_ = false;
  // Between a receive's start and its completion, and the stop's word.
  std::mutex stop_mutex_;
  bool receiving_ KESTROVA_GUARDED_BY(stop_mutex_) = false;
  bool stop_requested_ KESTROVA_GUARDED_BY(stop_mutex_) = false;
  // EndForStop took the pending receive's place: its completion only lets go.
  bool answered_by_stop_ KESTROVA_GUARDED_BY(stop_mutex_) = false;
};

}  // namespace Kestrova::FesRequests
