#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/short_command.h"
#include "gateway/user_data_manager.h"

// A file's size and its information, answered from the plug-in's stat record of the file, read
// by name: no open, no admission, no client lock, no metadata server.
//
// Both requests send the client's name of one file (integers little-endian, a string is a u32
// byte count and the bytes):
//
// | request     | id                 | request body         | response body (code 0 only)  |
// |-------------|--------------------|----------------------|------------------------------|
// | GetFileSize | 0x4b77d3a9f86546f7 | path: string,        | size: u64                    |
// |             |                    | sub: string          |                              |
// | GetFileInfo | 0x03c0619be3f3c540 | path: string,        | time in ms: u64, logical     |
// |             |                    | sub: string          | size: u64, second size: u64  |
//
// The time is the stat record's time in seconds times 1000 (fesfs_stat_t::GetTimeMs). A
// failure answers the 12-byte header alone: the name's refusal (0x98005C for a ".."
// component), or the plug-in's status mapped by MapFesfsStatus (0x980028 for a missing file).
namespace Kestrova::FesRequests {

inline constexpr uint64_t kGetFileSizeRequestId = 0x4b77d3a9f86546f7;
inline constexpr uint64_t kGetFileInfoRequestId = 0x03c0619be3f3c540;
inline constexpr uint64_t kGetFileXInfoRequestId = 0x9f73956602fb78d1;

// The text answered for a file the metadata server does not know: two lines, each ended by a
// line feed.
inline constexpr char kDefaultXInfoText[] = ".type=Kestrova.info.0\nfds.count=0\n";

class GetFileSize : public BasicRequestT<kGetFileSizeRequestId> {
 public:
  static constexpr uint64_t kRequestId = kGetFileSizeRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  unsigned long size = 0;
};

class GetFileInfo : public BasicRequestT<kGetFileInfoRequestId> {
 public:
  static constexpr uint64_t kRequestId = kGetFileInfoRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  // Time in milliseconds, logical size, second size.
  std::tuple<unsigned long, unsigned long, unsigned long> info{0, 0, 0};
};

// The extended information text of a file, which the main metadata server keeps.
//
// | request      | id                 | request body         | response body (code 0 only)  |
// |--------------|--------------------|----------------------|------------------------------|
// | GetFileXInfo | 0x9f73956602fb78d1 | path: string,        | xData: string                |
// |              |                    | sub: string          |                              |
class GetFileXInfo : public BasicRequestT<kGetFileXInfoRequestId> {
 public:
  static constexpr uint64_t kRequestId = kGetFileXInfoRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  std::string xData;  // NOLINT(readability-identifier-naming): the protocol's name
};

// Serves GetFileSize and GetFileInfo: one stat of the plug-in by name, the answer filled from
// the stat record by the request's Answer. Made by the acceptor with make_shared; runs on pool
// workers, one step after the other, so it takes no lock.
template <class Request>
class FileStatCommand : public ShortCommand<FileStatCommand<Request>, Request> {
 public:
  explicit FileStatCommand(std::shared_ptr<FesUserDataManager> user_data);

  // The request's handler, once the body has been read. Answers through `done` exactly once.
  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The stat's completion: "stat error: {%1%}." at Major and its code, or the answer.
  void Statted(const Error& error);

 private:
  // What is the request's own: its flow, its context and its answer.
  static const char* FlowName();
  static Trace::Text ContextFormat();
  void Answer();

  fesfs_stat_t stat_{};
};

// The size.
using GetFileSizeCommand = FileStatCommand<GetFileSize>;
// As GetFileSizeCommand but answering the three values.
using GetFileInfoCommand = FileStatCommand<GetFileInfo>;

// Serves GetFileXInfo: one metadata-server request, no plug-in call. A name the metadata
// server does not know (0x980028) is answered with success and kDefaultXInfoText; every other
// outcome is only logged at Event, as the metadata server, not this server, owns the text.
class GetFileXInfoCommand : public ShortCommand<GetFileXInfoCommand, GetFileXInfo> {
 public:
  explicit GetFileXInfoCommand(std::shared_ptr<FesUserDataManager> user_data);

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The metadata request's completion; the request's answer function has filled xData before
  // it when the metadata server answered with success.
  void XInfoReceived(Error outcome);
};

}  // namespace Kestrova::FesRequests
