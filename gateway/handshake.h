#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_manager/handshake_redirect_format.h"
#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

// The handshake: a client introduces itself and learns who the server is. Every integer
// little-endian; a string and a byte vector are a u32 count and the bytes.
//
// Request body, id 0x848129f9e6d41225:
//
// | # | field               | encoding    |
// |---|---------------------|-------------|
// | 1 | token               | string      |
// | 2 | client version text | string      |
// | 3 | version number 1    | u32         |
// | 4 | version number 2    | u32         |
// | 5 | version number 3    | u32         |
// | 6 | client data         | byte vector |
//
// Response body (code 0 only): 4 + 16 + 12 + 5 + 2 + 4 = 43 bytes for "Front end server":
//
// | # | field           | encoding    | value sent                       |
// |---|-----------------|-------------|----------------------------------|
// | 1 | server name     | string      | the application's name           |
// | 2 | major version   | u32         | 1                                |
// | 3 | minor version   | u32         | 7                                |
// | 4 | build           | u32         | 23                               |
// | 5 | feature bitmap  | byte vector | features 2, 3 and 4: one byte 0x1C |
// | 6 | redirect format | u16         | 0                                |
// | 7 | redirect        | string      | empty                            |
//
// The server validates nothing the client says: it logs the token and the versions and keeps
// the data unread; the RPC layer's field bounds (connection_manager/field_limits.h) cap what a
// client may announce.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kHandshakeRequestId = 0x848129f9e6d41225;

class Handshake : public BasicRequestT<kHandshakeRequestId> {
 public:
  static constexpr uint64_t kRequestId = kHandshakeRequestId;

  using RedirectFormat = HandshakeRedirectFormat;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The request.
  std::string token;
  std::string client_version;
  unsigned int version1 = 0;
  unsigned int version2 = 0;
  unsigned int version3 = 0;
  std::vector<unsigned char> client_data;

  // The response.
  std::string server_name;
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned int build = 0;
  std::vector<unsigned char> features;
  RedirectFormat redirect_format{};
  std::string redirect;
};

// The feature bitmap of `numbers`: (largest + 8) / 8 bytes, bit n % 8 of byte n / 8 set for
// every n. Empty for no numbers.
std::vector<unsigned char> MakeFeatureBitmap(const std::vector<uint16_t>& numbers);

// Serves the handshake: logs who came with which version and answers at once. Touches no file.
class HandshakeCommand : public std::enable_shared_from_this<HandshakeCommand>,
                         public LoggingLib::LoggingClass,
                         public Handshake {
 public:
  explicit HandshakeCommand(std::shared_ptr<FesUserDataManager> user_data);
  HandshakeCommand(const HandshakeCommand&) = delete;
  HandshakeCommand& operator=(const HandshakeCommand&) = delete;
  ~HandshakeCommand() override = default;

  // The request's handler: answers through `done` exactly once, with the Error raised while
  // the answer was built, if any.
  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

 private:
  std::unique_ptr<StatisticLib::Counted> counter_;
  CommandCompletion done_;
  CommandTicket ticket_;
};

}  // namespace Kestrova::FesRequests
