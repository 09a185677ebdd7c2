#include "test_client/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace Kestrova::TestClient {
namespace {

// Byte by byte, least significant first, whatever the host's order.
void PutLittleEndian(std::string& bytes, uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

uint64_t GetLittleEndian(const char* bytes, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

// The number alone: the system's text for it is not safe to fetch from several threads.
std::string ErrnoText(int number) {
  return "errno " + std::to_string(number);
}

// More than any test answer holds: a larger count is a broken answer, not one to allocate.
constexpr uint64_t kMaxCountedBytes = 64ULL << 20;

std::size_t FixedSize(Field field) {
  switch (field) {
    case Field::U8:
      return 1;
    case Field::U16:
      return 2;
    case Field::U32:
      return 4;
    case Field::U64:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

Writer& Writer::U8(uint8_t value) {
  PutLittleEndian(bytes_, value, 1);
  return *this;
}

Writer& Writer::U16(uint16_t value) {
  PutLittleEndian(bytes_, value, 2);
  return *this;
}

Writer& Writer::U32(uint32_t value) {
  PutLittleEndian(bytes_, value, 4);
  return *this;
}

Writer& Writer::U64(uint64_t value) {
  PutLittleEndian(bytes_, value, 8);
  return *this;
}

Writer& Writer::String(const std::string& value) {
  U32(static_cast<uint32_t>(value.size()));
  bytes_ += value;
  return *this;
}

Writer& Writer::VectorU32(const std::vector<uint32_t>& values) {
  U32(static_cast<uint32_t>(values.size()));
  for (const uint32_t value : values) {
    U32(value);
  }
  return *this;
}

Writer& Writer::Raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

std::string ShortRequestFrame(uint64_t type_id, uint64_t invoke_id, const std::string& body) {
  return Writer().U64(type_id).U64(invoke_id).Raw(body).Bytes();
}

std::string ResponseFrame(uint32_t code, uint64_t invoke_id, const std::string& body) {
  return Writer().U32(code).U64(invoke_id).Raw(code == 0 ? body : std::string()).Bytes();
}

std::string LongRequestStart(uint64_t type_id, const std::string& parameters) {
  return Writer().U64(type_id).Raw(parameters).Bytes();
}

namespace {

constexpr uint32_t kFrameSizeMask = 0x3FFFFFFF;
constexpr uint32_t kFrameZeroBit = 0x40000000;
constexpr uint32_t kFrameFlagBit = 0x80000000;

}  // namespace

std::string SampleFrame(const std::string& payload, bool flag) {
  const auto header = static_cast<uint32_t>(payload.size()) | (flag ? kFrameFlagBit : 0);
  return Writer().U32(header).Raw(payload).Bytes();
}

std::string ZeroSampleFrame(uint32_t size, bool flag) {
  return Writer().U32(size | kFrameZeroBit | (flag ? kFrameFlagBit : 0)).Bytes();
}

std::string ContainerMessage(uint8_t type, const std::string& payload) {
  return Writer().U8(type).U32(static_cast<uint32_t>(payload.size())).Raw(payload).Bytes();
}

bool Reader::U8(uint8_t* value) {
  if (Remaining() < 1) {
    return false;
  }
  *value = static_cast<uint8_t>(GetLittleEndian(bytes_.data() + position_, 1));
  position_ += 1;
  return true;
}

bool Reader::U16(uint16_t* value) {
  if (Remaining() < 2) {
    return false;
  }
  *value = static_cast<uint16_t>(GetLittleEndian(bytes_.data() + position_, 2));
  position_ += 2;
  return true;
}

bool Reader::U32(uint32_t* value) {
  if (Remaining() < 4) {
    return false;
  }
  *value = static_cast<uint32_t>(GetLittleEndian(bytes_.data() + position_, 4));
  position_ += 4;
  return true;
}

bool Reader::U64(uint64_t* value) {
  if (Remaining() < 8) {
    return false;
  }
  *value = GetLittleEndian(bytes_.data() + position_, 8);
  position_ += 8;
  return true;
}

bool Reader::String(std::string* value) {
  const std::size_t start = position_;
  uint32_t length = 0;
  if (!U32(&length) || Remaining() < length) {
    position_ = start;
    return false;
  }
  value->assign(bytes_, position_, length);
  position_ += length;
  return true;
}

bool Reader::VectorU32(std::vector<uint32_t>* values) {
  const std::size_t start = position_;
  uint32_t count = 0;
  if (!U32(&count) || Remaining() / 4 < count) {
    position_ = start;
    return false;
  }
  values->assign(count, 0);
  for (uint32_t& value : *values) {
    U32(&value);
  }
  return true;
}

Client::~Client() {
  Close();
}

void Client::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Client::Fail(const std::string& reason) {
  last_error_ = reason;
  return false;
}

bool Client::Connect(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  Close();
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return Fail("not a numeric address: " + address);
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    return Fail(std::string("socket: ") + ErrnoText(errno));
  }
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  // Pipelined small frames go out at once.
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const int error = errno;
    Close();
    return Fail(std::string("connect: ") + ErrnoText(error));
  }
  return true;
}

bool Client::SendRaw(const std::string& bytes) {
  if (fd_ < 0) {
    return Fail("not connected");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return Fail(std::string("send: ") + ErrnoText(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<uint64_t> Client::Send(uint64_t type_id, const std::string& body,
                                     const Shape& response_shape) {
  const uint64_t invoke_id = next_invoke_id_++;
  if (!SendRaw(ShortRequestFrame(type_id, invoke_id, body))) {
    return std::nullopt;
  }
  pending_[invoke_id] = response_shape;
  return invoke_id;
}

bool Client::ReadExact(std::size_t size, std::string* bytes) {
  if (fd_ < 0) {
    return Fail("not connected");
  }
  const std::size_t start = bytes->size();
  bytes->resize(start + size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd_, bytes->data() + start + got, size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0) {
      return Fail("the server closed the connection");
    }
    if (n < 0) {
      return Fail(std::string("recv: ") + ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool Client::ReadField(Field field, std::string* body) {
  const std::size_t fixed = FixedSize(field);
  if (fixed > 0) {
    return ReadExact(fixed, body);
  }
  // Counted fields: a u32 count, then that many bytes or elements.
  if (!ReadExact(4, body)) {
    return false;
  }
  const uint64_t count = GetLittleEndian(body->data() + body->size() - 4, 4);
  const uint64_t element = field == Field::VectorU32 ? 4 : 1;
  if (count * element > kMaxCountedBytes) {
    return Fail("a counted field of " + std::to_string(count) + " elements");
  }
  return ReadExact(static_cast<std::size_t>(count * element), body);
}

std::optional<Response> Client::Receive() {
  std::string header;
  if (!ReadExact(12, &header)) {
    return std::nullopt;
  }
  Response response;
  response.code = static_cast<uint32_t>(GetLittleEndian(header.data(), 4));
  response.invoke_id = GetLittleEndian(header.data() + 4, 8);
  const auto found = pending_.find(response.invoke_id);
  if (found == pending_.end()) {
    Fail("an answer to invoke id " + std::to_string(response.invoke_id) +
         ", which no request is waiting for");
    return std::nullopt;
  }
  const Shape shape = std::move(found->second);
  pending_.erase(found);
  if (response.code == 0) {
    for (const Field field : shape) {
      if (!ReadField(field, &response.body)) {
        return std::nullopt;
      }
    }
  }
  return response;
}

std::optional<std::map<uint64_t, Response>> Client::ReceiveAll() {
  std::map<uint64_t, Response> responses;
  while (!pending_.empty()) {
    std::optional<Response> response = Receive();
    if (!response) {
      return std::nullopt;
    }
    responses.emplace(response->invoke_id, std::move(*response));
  }
  return responses;
}

std::optional<std::string> Client::ReadBytes(std::size_t size) {
  std::string bytes;
  if (!ReadExact(size, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<uint32_t> Client::ReadU32() {
  std::string bytes;
  if (!ReadExact(4, &bytes)) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(GetLittleEndian(bytes.data(), 4));
}

std::optional<Sample> Client::ReceiveSample() {
  const std::optional<uint32_t> header = ReadU32();
  if (!header) {
    return std::nullopt;
  }
  Sample sample;
  sample.flag = (*header & kFrameFlagBit) != 0;
  sample.zero = (*header & kFrameZeroBit) != 0;
  sample.size = *header & kFrameSizeMask;
  if (sample.size > kMaxCountedBytes) {
    Fail("a sample frame of " + std::to_string(sample.size) + " bytes");
    return std::nullopt;
  }
  if (sample.zero) {
    sample.payload.assign(sample.size, '\0');
    return sample;
  }
  if (!ReadExact(sample.size, &sample.payload)) {
    return std::nullopt;
  }
  return sample;
}

std::optional<Message> Client::ReceiveMessage() {
  std::string header;
  if (!ReadExact(5, &header)) {
    return std::nullopt;
  }
  Message message;
  message.type = static_cast<uint8_t>(header[0]);
  const uint64_t size = GetLittleEndian(header.data() + 1, 4);
  if (size > kMaxCountedBytes) {
    Fail("a container message of " + std::to_string(size) + " bytes");
    return std::nullopt;
  }
  if (!ReadExact(static_cast<std::size_t>(size), &message.payload)) {
    return std::nullopt;
  }
  return message;
}

bool Client::WaitForClose() {
  if (fd_ < 0) {
    return true;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      continue;
    }
    if (n == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == ECONNRESET) {
      return true;
    }
    // The receive timeout passed with the connection still open.
    return Fail(std::string("still open: ") + ErrnoText(errno));
  }
}

}  // namespace Kestrova::TestClient
