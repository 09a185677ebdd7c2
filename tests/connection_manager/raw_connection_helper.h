#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "network/end_point.h"

// A blocking loopback client for the server tests that sees exactly the bytes the server
// sends and when it closes, with frames written by hand from the wire layout (little-endian,
// no padding). It shares no code with the server's request classes.
namespace Kestrova::Testing {

void PutU32(std::string& out, uint32_t value);
void PutU64(std::string& out, uint64_t value);
// The `size`-byte little-endian number at `offset` of `bytes`.
uint64_t GetLittle(const std::string& bytes, std::size_t offset, std::size_t size);

// A request's 16-byte header: type id, invoke id.
std::string Header(uint64_t type_id, uint64_t invoke_id);
// A whole echo request of the demo server: the header, then the string.
std::string EchoFrame(uint64_t invoke_id, const std::string& payload);

class RawConnection {
 public:
  // Connects at once (blocking); a failure fails the test.
  explicit RawConnection(const Network::EndPoint& endpoint);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool Send(const std::string& bytes);

  // Exactly `size` bytes, or nothing when the connection ends first or nothing comes within
  // kEventTimeout.
  std::optional<std::string> Read(std::size_t size);

  // One response: the 12-byte header and, for code 0, `body_size` bytes more.
  struct Response {
    uint32_t code = 0;
    uint64_t invoke_id = 0;
    std::string body;
  };

  std::optional<Response> ReadResponse(std::size_t body_size);

  // Waits until the server ends the connection; true when it did so without sending a byte.
  // Bytes that arrive first are kept in Received().
  bool WaitForCloseWithoutBytes();

  // Closes with a reset instead of an orderly end.
  void Reset();
  void ShutdownSending();

  const std::string& Received() const { return received_; }

 private:
  // > 0 bytes, 0 at the end, -1 on an error or after kEventTimeout (errno ETIMEDOUT).
  long ReadSome(char* data, std::size_t size);

  int descriptor_;
  std::string received_;
};

}  // namespace Kestrova::Testing
