/*
 * Builds little-endian request frames in strings and exchanges them with a server over one
 * blocking TCP socket. RawConnection owns the descriptor from its constructor until Reset or the
 * destructor closes it. Receiving goes through ReadSome, which bounds each wait; Read and
 * ReadResponse assemble its chunks into exact sizes, while WaitForCloseWithoutBytes drains the
 * socket into received_. Bytes taken by Read never reach received_.
 */
#include "raw_connection_helper.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "common/thread_pool_helper.h"
#include "demo_server_helper.h"

namespace Kestrova::Testing {

// Lowest byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::string& out, uint32_t value) {
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
  }
}

void PutU64(std::string& out, uint64_t value) {
  for (int k = 0; k < 8; ++k) {
    out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
  }
}

uint64_t GetLittle(const std::string& bytes, std::size_t offset, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t k = 0; k < size; ++k) {
    // Without the unsigned cast a byte such as 0xFF could sign-extend over the higher bytes; the
    // 64-bit widening keeps shifts up to 56 valid.
    value |= uint64_t{static_cast<unsigned char>(bytes[offset + k])} << (8 * k);
  }
  return value;
}

std::string Header(uint64_t type_id, uint64_t invoke_id) {
  std::string frame;
  PutU64(frame, type_id);
  PutU64(frame, invoke_id);
  return frame;
}

std::string EchoFrame(uint64_t invoke_id, const std::string& payload) {
  std::string frame = Header(kEchoRequestId, invoke_id);
  // The length counts the payload alone: "abc" makes a frame of 16 + 4 + 3 = 23 bytes.
  PutU32(frame, static_cast<uint32_t>(payload.size()));
  return frame + payload;
}

RawConnection::RawConnection(const Network::EndPoint& endpoint)
    : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
  EXPECT_GE(descriptor_, 0);
  EXPECT_EQ(::connect(descriptor_, endpoint.GetSockAddr(), endpoint.GetLength()), 0)
      << std::strerror(errno);
}

RawConnection::~RawConnection() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

bool RawConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> RawConnection::Read(std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // Each chunk gets a fresh timeout, and a failure drops the bytes already gathered.
    const long n = ReadSome(bytes.data() + got, size - got);
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<RawConnection::Response> RawConnection::ReadResponse(std::size_t body_size) {
  std::optional<std::string> header = Read(12);
  if (!header) {
    return std::nullopt;
  }
  Response response{static_cast<uint32_t>(GetLittle(*header, 0, 4)), GetLittle(*header, 4, 8), ""};
  // With a nonzero code no body is read, so the next read starts right after the header.
  if (response.code == 0 && body_size > 0) {
    std::optional<std::string> body = Read(body_size);
    if (!body) {
      return std::nullopt;
    }
    response.body = *body;
  }
  return response;
}

bool RawConnection::WaitForCloseWithoutBytes() {
  char buffer[4096];
  for (;;) {
    const long n = ReadSome(buffer, sizeof(buffer));
    if (n == 0) {
      return received_.empty();
    }
    if (n < 0) {
      // A reset counts as the server closing; a timeout gives ETIMEDOUT and so false.
      return errno == ECONNRESET && received_.empty();
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

void RawConnection::Reset() {
  // Lingering for zero seconds makes close send a reset and discard unsent data.
  linger option{1, 0};
  ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  ::close(descriptor_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  descriptor_ = -1;
}

void RawConnection::ShutdownSending() {
  ::shutdown(descriptor_, SHUT_WR);
}

long RawConnection::ReadSome(char* data, std::size_t size) {
  pollfd entry{descriptor_, POLLIN, 0};
  const int ready =
      ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kEventTimeout).count()));
  if (ready <= 0) {
    // poll leaves errno alone on a timeout, so a stale ECONNRESET could otherwise pass for a
    // close.
    errno = ETIMEDOUT;
    return -1;
  }
  return ::recv(descriptor_, data, size, 0);
}

}  // namespace Kestrova::Testing
