#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_client/test_client.h"

// The file server's requests as the test client speaks them: the bodies written and the
// answers read by this client's own Writer and Reader, from the requests' field tables below
// (every integer little-endian, strings and byte vectors a u32 count and the bytes).
//
// Handshake, id 0x848129f9e6d41225. Request body:
//
// | # | field               | encoding          |
// |---|---------------------|-------------------|
// | 1 | token               | string            |
// | 2 | client version text | string            |
// | 3 | version number 1    | u32               |
// | 4 | version number 2    | u32               |
// | 5 | version number 3    | u32               |
// | 6 | client data         | byte vector       |
//
// Answer body (code 0 only); with the server's name "Front end server", a one-byte bitmap and
// an empty redirect it is 4 + 16 + 12 + 5 + 2 + 4 = 43 bytes:
//
// | # | field           | encoding     |
// |---|-----------------|--------------|
// | 1 | server name     | string       |
// | 2 | major version   | u32          |
// | 3 | minor version   | u32          |
// | 4 | build           | u32          |
// | 5 | feature bitmap  | byte vector  |
// | 6 | redirect format | u16          |
// | 7 | redirect        | string       |
//
// The file requests all send the same body, the client's name of one file: path (string),
// then sub (string). Their answer bodies (code 0 only):
//
// | request      | id                 | answer body                                    |
// |--------------|--------------------|------------------------------------------------|
// | GetFileSize  | 0x4b77d3a9f86546f7 | size: u64                                      |
// | GetFileInfo  | 0x03c0619be3f3c540 | time in ms: u64, size: u64, second size: u64   |
// | GetFileXInfo | 0x9f73956602fb78d1 | extended information text: string              |
//
// A failed request's answer is the 12-byte header alone: its code says what went wrong.
//
// The lock requests and truncate (integers little-endian):
//
// | request      | id                 | request body                            | answer body  |
// |--------------|--------------------|-----------------------------------------|--------------|
// | LockFile     | 0x75197f49275c44b9 | path: string, sub: string, lock: u64,   | lock: u64    |
// |              |                    | type: u8                                |              |
// | UnlockFile   | 0xae9dd83cb44e4aca | path: string, sub: string, lock: u64    | none         |
// | TruncateFile | 0x70f0bac4e6aa441c | path: string, sub: string, lock: u64,   | none         |
// |              |                    | offset: u64                             |              |
//
// The long requests: after the type id, the parameter block (no invoke id, no header), then
// each request's own exchange, ending with a u32 final code (see test_client.h):
//
// | request     | id                 | parameter block                                   |
// |-------------|--------------------|---------------------------------------------------|
// | AppendFile  | 0x0d8e9ea8488a4549 | sub: string, path: string, lock: u64, pad: bool   |
// | CreateFile  | 0xb39be649352837a0 | path: string, sub: string, lock: u64              |
// | ReplaceFile | 0x3f77f91a127042a4 | path: string, sub: string, lock: u64              |
// | ReadFile    | 0xcd4348aa14506957 | path: string, sub: string, offset: u64, size: u64 |
//
// (the append request names sub first). A long request refused before it began answers one
// u32, its non-zero code, where the first u32 of its initial block would stand, and nothing
// more.
// The lock requests and truncate (integers little-endian):
//
// | request      | id                 | request body                            | answer body  |
// |--------------|--------------------|-----------------------------------------|--------------|
// | LockFile     | 0x75197f49275c44b9 | path: string, sub: string, lock: u64,   | lock: u64    |
// |              |                    | type: u8                                |              |
// | UnlockFile   | 0xae9dd83cb44e4aca | path: string, sub: string, lock: u64    | none         |
// | TruncateFile | 0x70f0bac4e6aa441c | path: string, sub: string, lock: u64,   | none         |
// |              |                    | offset: u64                             |              |
//
// The listing and the quota send a prefix in the "::" form (string):
//
// | request         | id                 | answer body                                      |
// |-----------------|--------------------|--------------------------------------------------|
// | GetFileInfoList | 0x47fa157df7d1ccb7 | count: u32, then per entry: name: string, time   |
// |                 |                    | in ms: u64, size: u64, second size: u64          |
// | GetQuota        | 0xf498eaf781fde6ec | quota, half quota, used, two fields of -2, entry |
// |                 |                    | count: six u64                                   |
//
// Requests that change names, and the extended open (every lock a u64, 0 for none):
//
// | request            | id                 | request body             | answer body (code 0)  |
// |--------------------|--------------------|--------------------------|-----------------------|
// | DeleteFile         | 0xa164c38b156b6f33 | path, sub: string;       | none                  |
// |                    |                    | lock: u64                |                       |
// | RenameFile         | 0x06e3bc0c13fb4d1a | source, destination,     | none                  |
// |                    |                    | source sub, destination  |                       |
// |                    |                    | sub: string; lock: u64   |                       |
// | ExtendedOpenCreate | 0x56525704dd904e10 | path, sub: string;       | lock: u64, time in    |
// |                    |                    | flags: u8; lock: u64;    | ms: u64, size: u64,   |
// |                    |                    | lock type: u8            | second size: u64      |
//
// ExtendedOpenCreate's flags: 0x01 create, 0x02 truncate, 0x04 new file only, 0x08 replace the
// other locks; its lock type 0 shared, 1 normal, 2 exclusive.

namespace Kestrova::TestClient {

inline constexpr uint64_t kHandshakeRequestId = 0x848129f9e6d41225;
inline constexpr uint64_t kGetFileSizeRequestId = 0x4b77d3a9f86546f7;
inline constexpr uint64_t kGetFileInfoRequestId = 0x03c0619be3f3c540;
inline constexpr uint64_t kGetFileXInfoRequestId = 0x9f73956602fb78d1;
inline constexpr uint64_t kLockFileRequestId = 0x75197f49275c44b9;
inline constexpr uint64_t kUnlockFileRequestId = 0xae9dd83cb44e4aca;
inline constexpr uint64_t kTruncateFileRequestId = 0x70f0bac4e6aa441c;
inline constexpr uint64_t kDeleteFileRequestId = 0xa164c38b156b6f33;
inline constexpr uint64_t kRenameFileRequestId = 0x06e3bc0c13fb4d1a;
inline constexpr uint64_t kExtendedOpenCreateRequestId = 0x56525704dd904e10;
inline constexpr uint64_t kSparseFileRequestId = 0x9829a4998973610a;

inline constexpr uint64_t kAppendFileRequestId = 0x0d8e9ea8488a4549;
inline constexpr uint64_t kCreateFileRequestId = 0xb39be649352837a0;
inline constexpr uint64_t kReplaceFileRequestId = 0x3f77f91a127042a4;
inline constexpr uint64_t kReadFileRequestId = 0xcd4348aa14506957;
inline constexpr uint64_t kGetFileInfoListRequestId = 0x47fa157df7d1ccb7;
inline constexpr uint64_t kGetQuotaRequestId = 0xf498eaf781fde6ec;

// What a client says of itself in the handshake.
struct HandshakeRequest {
  std::string token;
  std::string version_text;
  uint32_t version1 = 0;
  uint32_t version2 = 0;
  uint32_t version3 = 0;
  std::vector<uint8_t> data;
};

// What the server answers to a handshake.
struct HandshakeAnswer {
  std::string name;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  std::vector<uint8_t> features;
  uint16_t redirect_format = 0;
  std::string redirect;

  bool operator==(const HandshakeAnswer&) const = default;
};

// The answer to GetFileInfo.
struct FileInfoAnswer {
  uint64_t time_ms = 0;
  uint64_t size = 0;
  uint64_t second_size = 0;

  bool operator==(const FileInfoAnswer&) const = default;
};

// The answer to GetFileInfoList: the entries in the order they came.
using FileInfoList = std::vector<std::pair<std::string, FileInfoAnswer>>;

// The answer to GetQuota.
struct QuotaAnswer {
  uint64_t quota = 0;
  uint64_t half_quota = 0;
  uint64_t used = 0;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  uint64_t count = 0;

  bool operator==(const QuotaAnswer&) const = default;
};

// Request bodies.
std::string HandshakeBody(const HandshakeRequest& request);
// The body of GetFileSize, GetFileInfo and GetFileXInfo.
std::string FileNameBody(const std::string& path, const std::string& sub);
// The body of GetFileInfoList and GetQuota.
std::string PrefixBody(const std::string& prefix);

// Long requests' parameter blocks.
std::string ReadFileParameters(const std::string& path, const std::string& sub, uint64_t offset,
                               uint64_t size);
// The block of CreateFile and of ReplaceFile.
std::string FileLockParameters(const std::string& path, const std::string& sub, uint64_t lock);
// `pad` is one byte as given, so that a value other than 0 and 1 can be sent.
std::string AppendFileParameters(const std::string& sub, const std::string& path, uint64_t lock,
                                 uint8_t pad);

// Begins a long request on `client`: its type id and parameter block in one write. False (the
// reason in LastError()) when the write failed, or while short requests are in flight (nothing
// is sent then: their answers would come first).
bool StartLongRequest(Client& client, uint64_t type_id, const std::string& parameters);

// ReadFile's answer, after the parameter block:
//
// | step           | content                                                             |
// |----------------|---------------------------------------------------------------------|
// | initial answer | u32 code 0, u32 sample size; or one u32, a refusal's code, and the  |
// |                | request ends there                                                  |
// | samples        | sample frames, each at most the sample size, the last one flagged   |
// | final answer   | u32 code                                                            |
struct ReadFileAnswer {
  // The first u32: 0, or the refusal's code (nothing else then).
  uint32_t code = 0;
  uint32_t sample_size = 0;
  // As received; payloads dropped when a sample function took them.
  std::vector<Sample> samples;
  // The payloads in order (kept only without a sample function).
  std::string data;
  // The final code; absent after a refusal.
  std::optional<uint32_t> final_code;
};

// Called with each sample as it arrives (its payload may be moved out); false stops reading
// and fails the call.
using SampleFunction = std::function<bool(Sample& sample)>;

// Reads the answer of a ReadFile begun with StartLongRequest. nullopt when the connection
// failed or the server broke the answer's rules (a sample above the announced size, a sample
// with the zero bit), the reason in client.LastError(). Without `on_sample` the samples and
// their bytes are kept in the answer.
std::optional<ReadFileAnswer> ReceiveReadFile(Client& client, const SampleFunction& on_sample = {});

// StartLongRequest of ReadFile, then ReceiveReadFile.
std::optional<ReadFileAnswer> ReadFile(Client& client, const std::string& path,
                                       const std::string& sub, uint64_t offset, uint64_t size,
                                       const SampleFunction& on_sample = {});

// CreateFile's and ReplaceFile's answers, after the parameter block:
//
// | step           | content                                                               |
// |----------------|-----------------------------------------------------------------------|
// | initial answer | CreateFile: u32 code 0, u32 sample size, u32 sample size, u64 start    |
// |                | offset, u64 quota left; ReplaceFile: u32 code 0, u32 sample size, u64 |
// |                | quota left; or one u32, a refusal's code, and the request ends there  |
// | samples        | client to server: sample frames of at most the sample size, the last  |
// |                | one flagged                                                           |
// | final answer   | u32 code                                                              |
struct WriteFileStart {
  // The first u32: 0, or the refusal's code (nothing else then).
  uint32_t code = 0;
  uint32_t sample_size = 0;
  // CreateFile only: the sample size's second copy and the offset where the data begins.
  uint32_t sample_size2 = 0;
  uint64_t start_offset = 0;
  uint64_t quota_left = 0;
};

// Reads the initial answer of a CreateFile (`replace` false) or ReplaceFile begun with
// StartLongRequest; nullopt when the connection failed.
std::optional<WriteFileStart> ReceiveWriteFileStart(Client& client, bool replace);

struct WriteFileAnswer {
  WriteFileStart start;
  // The final code; absent after a refusal.
  std::optional<uint32_t> final_code;
};

// The whole write: StartLongRequest, the initial answer, `data` as samples of
// min(`sample_size`, the server's sample size) bytes (`sample_size` 0: the server's), the last
// one flagged (an empty `data` is one empty flagged sample), then the final code. A write the
// server broke off still reads the code it sent. nullopt when the connection failed before a
// code arrived.
std::optional<WriteFileAnswer> CreateFile(Client& client, const std::string& path,
                                          const std::string& sub, uint64_t lock,
                                          const std::string& data, uint32_t sample_size = 0);
std::optional<WriteFileAnswer> ReplaceFile(Client& client, const std::string& path,
                                           const std::string& sub, uint64_t lock,
                                           const std::string& data, uint32_t sample_size = 0);

// SparseFile's request body: path, sub, lock (u64), offsets (a u32 count, then the u64s).
std::string SparseFileBody(const std::string& path, const std::string& sub, uint64_t lock,
                           const std::vector<uint64_t>& offsets);

// SparseFile, blocking: its code (the answer has no body); nullopt when the connection failed.
std::optional<uint32_t> SparseFile(Client& client, const std::string& path, const std::string& sub,
                                   uint64_t lock, const std::vector<uint64_t>& offsets);

// The layouts the client reads the answer bodies by.
Shape HandshakeAnswerShape();
Shape FileSizeAnswerShape();
Shape FileInfoAnswerShape();
Shape FileXInfoAnswerShape();
Shape FileInfoListAnswerShape();
Shape QuotaAnswerShape();

// Answer bodies decoded; nullopt unless the bytes hold exactly the request's answer fields,
// none short and nothing after them.
std::optional<HandshakeAnswer> DecodeHandshakeAnswer(const std::string& body);
std::optional<uint64_t> DecodeFileSizeAnswer(const std::string& body);
std::optional<FileInfoAnswer> DecodeFileInfoAnswer(const std::string& body);
std::optional<std::string> DecodeFileXInfoAnswer(const std::string& body);
std::optional<FileInfoList> DecodeFileInfoListAnswer(const std::string& body);
std::optional<QuotaAnswer> DecodeQuotaAnswer(const std::string& body);

// Sends one request without waiting, as Client::Send does: the invoke id, or nullopt when the
// write failed. Several may be in flight; read their answers with Receive or ReceiveAll and
// decode each body with the request's Decode function.
std::optional<uint64_t> SendHandshake(Client& client, const HandshakeRequest& request);
std::optional<uint64_t> SendGetFileSize(Client& client, const std::string& path,
                                        const std::string& sub);
std::optional<uint64_t> SendGetFileInfo(Client& client, const std::string& path,
                                        const std::string& sub);
std::optional<uint64_t> SendGetFileXInfo(Client& client, const std::string& path,
                                         const std::string& sub);
std::optional<uint64_t> SendGetFileInfoList(Client& client, const std::string& prefix);
std::optional<uint64_t> SendGetQuota(Client& client, const std::string& prefix);

// The outcome of one blocking request: the answer's code and, for code 0 only, its value.
template <typename T>
struct Answer {
  uint32_t code = 0;
  std::optional<T> value;
};

// One request and its answer, blocking (Client::Call): nullopt when the connection failed or
// requests were already in flight, the reason in client.LastError().
std::optional<Answer<HandshakeAnswer>> Handshake(Client& client, const HandshakeRequest& request);
std::optional<Answer<uint64_t>> GetFileSize(Client& client, const std::string& path,
                                            const std::string& sub);
std::optional<Answer<FileInfoAnswer>> GetFileInfo(Client& client, const std::string& path,
                                                  const std::string& sub);
std::optional<Answer<std::string>> GetFileXInfo(Client& client, const std::string& path,
                                                const std::string& sub);
std::optional<Answer<FileInfoList>> GetFileInfoList(Client& client, const std::string& prefix);
std::optional<Answer<QuotaAnswer>> GetQuota(Client& client, const std::string& prefix);

// The lock requests and truncate: bodies, and the blocking calls. LockFile's value is the lock
// id; UnlockFile and TruncateFile answer their code alone (nullopt when the call failed).
std::string LockFileBody(const std::string& path, const std::string& sub, uint64_t lock,
                         uint8_t type);
std::string UnlockFileBody(const std::string& path, const std::string& sub, uint64_t lock);
std::string TruncateFileBody(const std::string& path, const std::string& sub, uint64_t lock,
                             uint64_t offset);
std::optional<uint64_t> DecodeLockFileAnswer(const std::string& body);
std::optional<Answer<uint64_t>> LockFile(Client& client, const std::string& path,
                                         const std::string& sub, uint64_t lock, uint8_t type);
std::optional<uint32_t> UnlockFile(Client& client, const std::string& path, const std::string& sub,
                                   uint64_t lock);
std::optional<uint32_t> TruncateFile(Client& client, const std::string& path,
                                     const std::string& sub, uint64_t lock, uint64_t offset);

// The name changes and the extended open.
struct ExtendedOpenRequest {
  std::string path;
  std::string sub;
  uint8_t flags = 0;
  uint64_t lock = 0;
  uint8_t lock_type = 0;
};

// The answer to ExtendedOpenCreate: the lock and the file's information.
struct ExtendedOpenAnswer {
  uint64_t lock = 0;
  uint64_t time_ms = 0;
  uint64_t size = 0;
  uint64_t second_size = 0;

  bool operator==(const ExtendedOpenAnswer&) const = default;
};

std::string DeleteFileBody(const std::string& path, const std::string& sub, uint64_t lock);
std::string RenameFileBody(const std::string& source, const std::string& destination,
                           const std::string& source_sub, const std::string& destination_sub,
                           uint64_t lock);
std::string ExtendedOpenBody(const ExtendedOpenRequest& request);
Shape ExtendedOpenAnswerShape();
std::optional<ExtendedOpenAnswer> DecodeExtendedOpenAnswer(const std::string& body);

// Sent without waiting (see SendHandshake); delete and rename answer their code alone.
std::optional<uint64_t> SendDeleteFile(Client& client, const std::string& path,
                                       const std::string& sub, uint64_t lock);
std::optional<uint64_t> SendRenameFile(Client& client, const std::string& source,
                                       const std::string& destination,
                                       const std::string& source_sub,
                                       const std::string& destination_sub, uint64_t lock);
std::optional<uint64_t> SendExtendedOpen(Client& client, const ExtendedOpenRequest& request);

// Blocking: the answer's code (nullopt when the call failed, or when an answer body came).
std::optional<uint32_t> DeleteFile(Client& client, const std::string& path, const std::string& sub,
                                   uint64_t lock);
std::optional<uint32_t> RenameFile(Client& client, const std::string& source,
                                   const std::string& destination, const std::string& source_sub,
                                   const std::string& destination_sub, uint64_t lock);
std::optional<Answer<ExtendedOpenAnswer>> ExtendedOpen(Client& client,
                                                       const ExtendedOpenRequest& request);

// GetAllocationInfo, id 0xcb18ef28539e65b6: request body path (string), sub (string), offset
// (u64); answer body (code 0 only) first value (u32), second value (u32), entries (u32 count,
// then each entry as u32).
inline constexpr uint64_t kGetAllocationInfoRequestId = 0xcb18ef28539e65b6;

struct AllocationInfoAnswer {
  uint32_t first = 0;
  uint32_t second = 0;
  std::vector<uint32_t> entries;

  bool operator==(const AllocationInfoAnswer&) const = default;
};

std::string AllocationInfoBody(const std::string& path, const std::string& sub, uint64_t offset);
Shape AllocationInfoAnswerShape();
std::optional<AllocationInfoAnswer> DecodeAllocationInfoAnswer(const std::string& body);
std::optional<uint64_t> SendGetAllocationInfo(Client& client, const std::string& path,
                                              const std::string& sub, uint64_t offset);
std::optional<Answer<AllocationInfoAnswer>> GetAllocationInfo(Client& client,
                                                              const std::string& path,
                                                              const std::string& sub,
                                                              uint64_t offset);

// CloneFile, id 0x7d3021c79f06456c: request body source path, source sub, destination path,
// destination sub (strings), lock (u64); no answer body.
inline constexpr uint64_t kCloneFileRequestId = 0x7d3021c79f06456c;

// SwapFiles, id 0xa6332ff2ac61efd6: request body path1, path2, sub1, sub2 (strings), lock1,
// lock2 (u64); no answer body.
inline constexpr uint64_t kSwapFilesRequestId = 0xa6332ff2ac61efd6;

// The name of one file and the client lock it is named with (0 for none).
struct LockedName {
  std::string path;
  std::string sub;
  uint64_t lock = 0;
};

std::string CloneFileBody(const LockedName& source, const std::string& destination_path,
                          const std::string& destination_sub);
std::string SwapFilesBody(const LockedName& first, const LockedName& second);
std::optional<uint64_t> SendCloneFile(Client& client, const LockedName& source,
                                      const std::string& destination_path,
                                      const std::string& destination_sub);
std::optional<uint64_t> SendSwapFiles(Client& client, const LockedName& first,
                                      const LockedName& second);

// The answer's code of a request without answer body: nullopt when the connection failed, or
// when the answer carried a body after all.
std::optional<uint32_t> CloneFile(Client& client, const LockedName& source,
                                  const std::string& destination_path,
                                  const std::string& destination_sub);
std::optional<uint32_t> SwapFiles(Client& client, const LockedName& first,
                                  const LockedName& second);

// AppendFile's exchange, after the parameter block:
//
// | step           | direction        | content                                             |
// |----------------|------------------|-----------------------------------------------------|
// | initial answer | server to client | u32 0, u64 pad value, u64 start offset; or one u32, |
// |                |                  | a refusal's code, and the request ends there        |
// | messages       | client to server | container messages: 0 data, 1 flush, 2 fast flush   |
// | answers        | server to client | container messages: 1 u64 value, 0 u32 error code   |
//                                       (the last); the stream ends with the connection
struct AppendStart {
  // 0, or the refusal's code (nothing else then).
  uint32_t code = 0;
  uint64_t pad_value = 0;
  uint64_t start_offset = 0;
};

// One answer of the append stream.
struct AppendAnswer {
  // 1: `value` holds an offset; 0: `value` holds the error code that ends the stream.
  uint8_t type = 0;
  uint64_t value = 0;
};

// The container messages of the append stream, as bytes (raw ones for bad messages).
std::string AppendMessage(uint8_t type, const std::string& payload);
std::string AppendDataMessage(const std::string& data);
std::string AppendFlushMessage();
std::string AppendFastFlushMessage();

// StartLongRequest of AppendFile, then the initial answer (20 bytes, or 4 for a refusal).
std::optional<AppendStart> BeginAppendFile(Client& client, const std::string& sub,
                                           const std::string& path, uint64_t lock, uint8_t pad);

// The append stream after a BeginAppendFile that answered 0: sends messages on the caller's
// thread while a thread of its own reads the answers as they come, until the server closes
// the connection (or a read fails). Destruction ends the socket and joins the reader.
class AppendStream {
 public:
  explicit AppendStream(Client& client);
  AppendStream(const AppendStream&) = delete;
  AppendStream& operator=(const AppendStream&) = delete;
  ~AppendStream();

  // The bytes as they are: whole messages, or pieces of one.
  bool Send(const std::string& bytes);

  bool Data(const std::string& data) { return Send(AppendDataMessage(data)); }

  bool Flush() { return Send(AppendFlushMessage()); }

  bool FastFlush() { return Send(AppendFastFlushMessage()); }

  // Waits (up to `timeout`) until `done` holds for the answers so far and whether the reader
  // has ended; true when it held.
  bool WaitUntil(const std::function<bool(const std::vector<AppendAnswer>&, bool ended)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the answers hold a value of at least `offset` (true), or an error, or the end.
  bool WaitForOffset(uint64_t offset, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the reader has ended (the server closed the connection); true when it did.
  bool WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::vector<AppendAnswer> Answers();
  // Why the reader ended: the client's LastError() at that moment ("" while it runs).
  std::string EndReason();

 private:
  void ReadAnswers();

  Client& client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AppendAnswer> answers_;
  bool ended_ = false;
  std::string end_reason_;
  std::thread reader_;
};

}  // namespace Kestrova::TestClient
