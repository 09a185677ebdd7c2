#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

namespace Kestrova::TestClient {

inline constexpr uint64_t kHandshakeRequestId = 0x848129f9e6d41225;
inline constexpr uint64_t kGetFileSizeRequestId = 0x4b77d3a9f86546f7;
inline constexpr uint64_t kGetFileInfoRequestId = 0x03c0619be3f3c540;
inline constexpr uint64_t kGetFileXInfoRequestId = 0x9f73956602fb78d1;
inline constexpr uint64_t kLockFileRequestId = 0x75197f49275c44b9;
inline constexpr uint64_t kUnlockFileRequestId = 0xae9dd83cb44e4aca;
inline constexpr uint64_t kTruncateFileRequestId = 0x70f0bac4e6aa441c;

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

// Request bodies.
std::string HandshakeBody(const HandshakeRequest& request);
// The body of GetFileSize, GetFileInfo and GetFileXInfo.
std::string FileNameBody(const std::string& path, const std::string& sub);

// The layouts the client reads the answer bodies by.
Shape HandshakeAnswerShape();
Shape FileSizeAnswerShape();
Shape FileInfoAnswerShape();
Shape FileXInfoAnswerShape();

// Answer bodies decoded; nullopt unless the bytes hold exactly the request's answer fields,
// none short and nothing after them.
std::optional<HandshakeAnswer> DecodeHandshakeAnswer(const std::string& body);
std::optional<uint64_t> DecodeFileSizeAnswer(const std::string& body);
std::optional<FileInfoAnswer> DecodeFileInfoAnswer(const std::string& body);
std::optional<std::string> DecodeFileXInfoAnswer(const std::string& body);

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

}  // namespace Kestrova::TestClient
