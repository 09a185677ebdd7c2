#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "connection_manager/field_tasks.h"
#include "connection_manager/request.h"

// The requests the server sends to the cluster's metadata servers. One class per request
// type; the same class serves both ends, so the stand-in metadata server answers with it.
//
// Every integer is little-endian. T stands for the two u64 transaction words, both 0, that
// every MdsRequests::TransactionRequest sends first. Names are in metadata-server form
// ("user::dir::file").
//
// | request             | type id            | request body                 | answer body      |
// |---------------------|--------------------|------------------------------|------------------|
// | GetState            | 0xadc30112479fd242 | none                         | u8 state         |
// | GetLockInfo         | 0x33f63d6c9b6b45af | string name, u64 lock        | u8 level         |
// | LockFile            | 0x3f6142ca45a93666 | T, string name, u64 lock,    | u64 lock         |
// |                     |                    | u8 level, u64 0              |                  |
// | UnlockFile          | 0xa798cda317bc5c94 | T, string name, u64 lock     | none             |
// | RenameFileOverwrite | 0x52b5ef1356916d24 | T, string source, string     | none             |
// |                     |                    | destination, u64 lock, u64 0 |                  |
// | GetFileXInfo        | 0xb203ae7e1dc18be4 | string name                  | XInfoTuple,      |
// |                     |                    |                              | string xData     |
// | ExtendedOpenCreate  | 0x99333204db5df62a | T, string name, u8 flags,    | u64 lock,        |
// |                     |                    | u8 type, u64 lock, u64 0,    | XInfoTuple       |
// |                     |                    | u8 1, u8 1, u8 1,            |                  |
// |                     |                    | u32 0x4000000                |                  |
//
// XInfoTuple is (u64, u64, u64, u32, u8, u8, u8, u64), 39 bytes with nothing between them;
// its meaning is the servers' own and the system ignores it.
//
// Client side: a request is made with its fields and an answer function. When the answer
// arrives with result code 0 the function receives the answer fields, and the request's
// completion then gets success, or the Error the function threw. Any other result code, or a
// transport failure, reaches the completion alone. Server side: the default constructor, and
// the server's own handler (BasicRequest::SetHandler) fills the answer fields.
namespace Kestrova::MdsRequests {

using XInfoTuple = std::tuple<unsigned long, unsigned long, unsigned long, unsigned int,
                              unsigned char, unsigned char, unsigned char, unsigned long>;

inline constexpr uint64_t kGetStateId = 0xadc30112479fd242;
inline constexpr uint64_t kGetLockInfoId = 0x33f63d6c9b6b45af;
inline constexpr uint64_t kLockFileId = 0x3f6142ca45a93666;
inline constexpr uint64_t kUnlockFileId = 0xa798cda317bc5c94;
inline constexpr uint64_t kRenameFileOverwriteId = 0x52b5ef1356916d24;
inline constexpr uint64_t kGetFileXInfoId = 0xb203ae7e1dc18be4;
inline constexpr uint64_t kExtendedOpenCreateId = 0x99333204db5df62a;

// The flag of ExtendedOpenCreate that drops the name's other locks.
inline constexpr unsigned char kReplaceLocks = 0x08;

// Asks a server for its redundancy state: 2 is the main server.
class GetState : public BasicRequestT<kGetStateId> {
 public:
  using Answer = std::function<void(RedundancyTraits::StateType)>;

  GetState() = default;
  explicit GetState(Answer answer);

  void SerializeResponseBody(RequestTaskBase& task) override;

  RedundancyTraits::StateType state{};
};

// Asks for the level of the client lock `lock` on `name`.
class GetLockInfo : public BasicRequestT<kGetLockInfoId> {
 public:
  using Answer = std::function<void(unsigned char)>;

  GetLockInfo() = default;
  GetLockInfo(std::string name_value, unsigned long lock_value, Answer answer);

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  std::string name;
  unsigned long lock = 0;
  unsigned char level = 0;
};

// Takes (lock 0) or renews the client lock on `name` at `level`; answers the lock id.
class LockFile : public TransactionRequest<kLockFileId> {
 public:
  using Answer = std::function<void(unsigned long)>;

  LockFile() = default;
  LockFile(std::string name_value, unsigned long lock_value, unsigned char level_value,
           Answer answer);

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  std::string name;
  unsigned long lock = 0;
  unsigned char level = 0;
  unsigned long reserved = 0;
  unsigned long granted = 0;
};

// Releases the client lock `lock` on `name`. No answer fields.
class UnlockFile : public TransactionRequest<kUnlockFileId> {
 public:
  using Answer = std::function<void()>;

  UnlockFile() = default;
  UnlockFile(std::string name_value, unsigned long lock_value, Answer answer);

  void SerializeRequestBody(RequestTaskBase& task) override;

  std::string name;
  unsigned long lock = 0;
};

// Renames `source` over `destination` under the client lock `lock`, which then belongs to the
// destination. No answer fields.
class RenameFileOverwrite : public TransactionRequest<kRenameFileOverwriteId> {
 public:
  using Answer = std::function<void()>;

  RenameFileOverwrite() = default;
  RenameFileOverwrite(std::string source_value, std::string destination_value,
                      unsigned long lock_value, Answer answer);

  void SerializeRequestBody(RequestTaskBase& task) override;

  std::string source;
  std::string destination;
  unsigned long lock = 0;
  unsigned long reserved = 0;
};

// Asks for the extended information text of `name`; 0x980028 when there is no such file.
class GetFileXInfo : public BasicRequestT<kGetFileXInfoId> {
 public:
  using Answer = std::function<void(const XInfoTuple&, const std::string&)>;

  GetFileXInfo() = default;
  GetFileXInfo(std::string name_value, Answer answer);

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  std::string name;
  XInfoTuple info{};
  std::string xData;  // NOLINT(readability-identifier-naming): the protocol's name
};

// Opens or creates `name` under a client lock of `lock_type` (`lock` 0: a new one); answers
// the lock id and the information tuple. `flags` is 1, plus kReplaceLocks to drop the name's
// other locks.
class ExtendedOpenCreate : public TransactionRequest<kExtendedOpenCreateId> {
 public:
  using Answer = std::function<void(unsigned long, const XInfoTuple&)>;

  ExtendedOpenCreate() = default;
  ExtendedOpenCreate(std::string name_value, unsigned char flags_value,
                     unsigned char lock_type_value, unsigned long lock_value, Answer answer);

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  std::string name;
  unsigned char flags = 1;
  unsigned char lock_type = 0;
  unsigned long lock = 0;
  // The fixed trailer; the servers give it its meaning.
  unsigned long reserved = 0;
  unsigned char trailer1 = 1;
  unsigned char trailer2 = 1;
  unsigned char trailer3 = 1;
  unsigned int trailer_size = 0x4000000;
  unsigned long granted = 0;
  XInfoTuple info{};
};

}  // namespace Kestrova::MdsRequests
