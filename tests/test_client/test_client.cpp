/*
 * Speaks a binary request protocol to a server over plain TCP or TLS, for tests that need control
 * over the exact bytes. Writer and the frame functions build little-endian messages, and Reader
 * takes such bytes apart again. Client connects first, then sends requests under growing invoke
 * ids and keeps in pending_ the field shape expected for each answer; Receive looks the shape up
 * by id to know how many bytes to read. Reads end in ReadSome and writes in WriteAll, which choose
 * between the socket and OpenSSL by whether ssl_ is set. Failures pass through Fail, which keeps
 * the reason and marks the connection broken.
 */
#include "test_client/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace Kestrova::TestClient {
namespace {

// Byte by byte, least significant first, whatever the host's order.
void PutLittleEndian(std::string& bytes, uint64_t value, std::size_t size) {
  // With size 2, 0x1234 is appended as 34 12. Bits above the given size are dropped, and size may
  // be at most 8, as a larger shift of a 64-bit value is undefined.
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Reverses PutLittleEndian: the bytes 34 12 give 0x1234. The caller must already have checked that
// size bytes are there, and size may be at most 8.
uint64_t GetLittleEndian(const char* bytes, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // The cast to unsigned char comes first because a plain char may be signed: 0xFF would widen
    // to all ones and overwrite the higher bytes.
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

// OpenSSL's error queue of this thread as one text, emptied; `fallback` when it holds nothing.
std::string TakeOpenSslErrors(const std::string& fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the texts are
  // joined in the order in which the errors arose.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text.empty() ? fallback : text;
}

// The socket under a TLS connection. OpenSSL's own socket BIO writes with write(), which
// raises SIGPIPE on a connection the server has reset and would kill a test program; this one
// sends with MSG_NOSIGNAL. The BIO's data points to the client's descriptor, which the
// client closes.
int BioDescriptor(BIO* bio) {
  // Reading through the pointer at each call gives the current value of the client's descriptor,
  // not a copy from the time the BIO was made.
  return *static_cast<const int*>(BIO_get_data(bio));
}

// An interrupted send is repeated here. Other failures return -1 with no retry flag set on the
// BIO, so OpenSSL reports them as SSL_ERROR_SYSCALL, a send timeout included, and errno still
// tells the cause.
int SocketBioWrite(BIO* bio, const char* data, int size) {
  for (;;) {
    const ssize_t n =
        ::send(BioDescriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<int>(n);
  }
}

// Follows the same rule as SocketBioWrite. A return of 0 means the peer ended its stream; recv
// leaves errno alone then, which ReadSome and StartTls use to tell an end from an error.
int SocketBioRead(BIO* bio, char* data, int size) {
  for (;;) {
    const ssize_t n = ::recv(BioDescriptor(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return static_cast<int>(n);
  }
}

long SocketBioControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Flushing is all OpenSSL needs of a socket BIO; nothing is buffered here.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Made once, shared by every connection of the process; never freed.
BIO_METHOD* SocketBioMethod() {
  // A static local is initialised once even when several threads arrive together. If BIO_meth_new
  // fails, the null stays for the life of the process, and StartTls checks for it.
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test client socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, SocketBioWrite);
      BIO_meth_set_read(made, SocketBioRead);
      BIO_meth_set_ctrl(made, SocketBioControl);
    }
    return made;
  }();
  return kMethod;
}

int ProtocolNumber(TlsVersion version) {
  switch (version) {
    case TlsVersion::Tls10:
      return TLS1_VERSION;
    case TlsVersion::Tls11:
      return TLS1_1_VERSION;
    case TlsVersion::Tls12:
      return TLS1_2_VERSION;
    case TlsVersion::Tls13:
      return TLS1_3_VERSION;
  }
  // Reached when the value matches no enumerator, which a cast can produce.
  return TLS1_3_VERSION;
}

// Width in bytes of a field with a fixed size. Zero stands for a counted field, which tells
// ReadField to read a count first.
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

// Takes the bare number and matches it exactly: "1.2" is accepted, while "TLS1.2" or "1.20" gives
// nullopt.
std::optional<TlsVersion> ParseTlsVersion(const std::string& text) {
  if (text == "1.0") {
    return TlsVersion::Tls10;
  }
  if (text == "1.1") {
    return TlsVersion::Tls11;
  }
  if (text == "1.2") {
    return TlsVersion::Tls12;
  }
  if (text == "1.3") {
    return TlsVersion::Tls13;
  }
  return std::nullopt;
}

// Like the other Writer methods it returns the writer itself, so that a frame can be put together
// in one chained expression.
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

// A u32 byte count, then the bytes with no terminator: "ab" becomes 02 00 00 00 61 62. The size
// has to fit in 32 bits, since the cast would cut a larger one.
Writer& Writer::String(const std::string& value) {
  U32(static_cast<uint32_t>(value.size()));
  bytes_ += value;
  return *this;
}

// The count is in elements, not bytes: two values give a count of 2 followed by 8 bytes.
Writer& Writer::VectorU32(const std::vector<uint32_t>& values) {
  U32(static_cast<uint32_t>(values.size()));
  for (const uint32_t value : values) {
    U32(value);
  }
  return *this;
}

Writer& Writer::ByteVector(const std::vector<uint8_t>& values) {
  U32(static_cast<uint32_t>(values.size()));
  bytes_.append(values.begin(), values.end());
  return *this;
}

// Adds no count, so the bytes must already be in wire form.
Writer& Writer::Raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

// Sixteen bytes of header, type id before invoke id, then the body. The frame has no total length,
// so its end follows from the body's own fields.
std::string ShortRequestFrame(uint64_t type_id, uint64_t invoke_id, const std::string& body) {
  return Writer().U64(type_id).U64(invoke_id).Raw(body).Bytes();
}

// The header is 12 bytes, as Receive expects. A body given together with a nonzero code is left
// out, because Receive reads none after such a code.
std::string ResponseFrame(uint32_t code, uint64_t invoke_id, const std::string& body) {
  return Writer().U32(code).U64(invoke_id).Raw(code == 0 ? body : std::string()).Bytes();
}

// Unlike a short request this start has no invoke id: the parameters follow the type id directly.
std::string LongRequestStart(uint64_t type_id, const std::string& parameters) {
  return Writer().U64(type_id).Raw(parameters).Bytes();
}

namespace {

// The three masks split a frame's u32 header: bits 0 to 29 hold the size, bit 30 marks a zero
// frame and bit 31 the flag. Together they cover the word without overlapping.
constexpr uint32_t kFrameSizeMask = 0x3FFFFFFF;
constexpr uint32_t kFrameZeroBit = 0x40000000;
constexpr uint32_t kFrameFlagBit = 0x80000000;

}  // namespace

// A flagged payload of 5 bytes gets the header 0x80000005, sent as 05 00 00 80. The payload must
// be shorter than 1 GiB, or its size would run into the two marking bits.
std::string SampleFrame(const std::string& payload, bool flag) {
  const auto header = static_cast<uint32_t>(payload.size()) | (flag ? kFrameFlagBit : 0);
  return Writer().U32(header).Raw(payload).Bytes();
}

// The header stands alone, with no payload after it; ReceiveSample makes the zeros itself. Size 16
// with the flag gives 0xC0000010. The size must fit in the low 30 bits.
std::string ZeroSampleFrame(uint32_t size, bool flag) {
  return Writer().U32(size | kFrameZeroBit | (flag ? kFrameFlagBit : 0)).Bytes();
}

// Type 2 with payload "abc" becomes 02 03 00 00 00 61 62 63. The size counts the payload alone,
// without the 5 header bytes.
std::string ContainerMessage(uint8_t type, const std::string& payload) {
  return Writer().U8(type).U32(static_cast<uint32_t>(payload.size())).Raw(payload).Bytes();
}

// The fixed-size reads check the remaining bytes first, so a failed one changes neither the
// position nor the caller's value.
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

// Consumes the count and the bytes together or nothing at all. If the count reads well but too few
// bytes follow, the position returns to the count, and the caller's string is left as it was.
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
  // Dividing the remainder avoids a product that could overflow: with 10 bytes left, 10 / 4 allows
  // 2 elements and refuses 3. The check also comes before the allocation, so a huge count reserves
  // nothing.
  if (!U32(&count) || Remaining() / 4 < count) {
    position_ = start;
    return false;
  }
  values->assign(count, 0);
  for (uint32_t& value : *values) {
    // Cannot fail, as the check above has already secured 4 bytes for every element.
    U32(&value);
  }
  return true;
}

bool Reader::ByteVector(std::vector<uint8_t>* values) {
  const std::size_t start = position_;
  uint32_t count = 0;
  if (!U32(&count) || Remaining() < count) {
    position_ = start;
    return false;
  }
  // The values are replaced, not appended to, and only after the count has been checked against
  // the bytes left.
  values->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(position_ + count));
  position_ += count;
  return true;
}

Client::~Client() {
  Close();
}

// Can be called in any state, also twice, and leaves the client ready for another Connect. TLS
// goes first because the closing alert is written through fd_, which must still be open. The
// invoke id counter, the pending requests and the last error are not touched.
void Client::Close() {
  if (ssl_ != nullptr) {
    // One closing alert, without waiting for the server's: the socket closes right after.
    if (!broken_ && SSL_is_init_finished(ssl_) == 1) {
      SSL_shutdown(ssl_);
    }
    // Frees the BIO as well, since SSL_set_bio handed it over; the descriptor remains the client's
    // to close.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  ERR_clear_error();
  broken_ = false;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns false so that a caller can write "return Fail(...)". It does not close the socket; the
// broken mark makes Close skip the TLS closing alert, which must not be attempted after a fatal
// TLS error.
bool Client::Fail(const std::string& reason) {
  last_error_ = reason;
  broken_ = true;
  return false;
}

bool Client::Connect(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  Close();
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The address must be numeric, as no name lookup is made. IPv4 is tried first, and the family is
  // filled in only once the text has parsed.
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
  // The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It is set
  // before the connect because on Linux the send timeout bounds that as well.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Kept in milliseconds for the poll in ReadSome, which does not heed the socket's own receive
  // timeout.
  receive_timeout_ms_ = static_cast<int>(timeout.count());
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  // Pipelined small frames go out at once.
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // Saved before Close, whose calls may change errno. Fail has to come after Close, which would
    // otherwise clear the broken mark.
    const int error = errno;
    Close();
    return Fail(std::string("connect: ") + ErrnoText(error));
  }
  return true;
}

// Opens the TCP connection and then runs the handshake on it. After a failure of either, fd_ is
// -1, so a later send or read reports "not connected".
bool Client::ConnectTls(const std::string& address, uint16_t port, const TlsOptions& options,
                        std::chrono::milliseconds timeout) {
  if (!Connect(address, port, timeout)) {
    return false;
  }
  if (!StartTls(options)) {
    // Not connected after a failed handshake, as after a failed connect.
    const std::string reason = last_error_;
    Close();
    last_error_ = reason;
    return false;
  }
  return true;
}

// Needs a connected fd_. On failure the context and connection made so far stay in their members,
// and Close releases them.
bool Client::StartTls(const TlsOptions& options) {
  // SSL_get_error also looks at this thread's error queue, so an entry left from earlier work
  // could be taken for the cause of a new failure.
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr) {
    return Fail(TakeOpenSslErrors("SSL_CTX_new failed"));
  }
  const int protocol = ProtocolNumber(options.version);
  // Security level 0: OpenSSL 3 offers TLS 1.0 and 1.1 and their SHA-1 suites at no other.
  const std::string cipher_list =
      (options.cipher_list.empty() ? std::string("DEFAULT") : options.cipher_list) + ":@SECLEVEL=0";
  // Minimum and maximum are the same, so the handshake either uses the asked version or fails; it
  // cannot settle on another.
  if (SSL_CTX_set_min_proto_version(context_, protocol) != 1 ||
      SSL_CTX_set_max_proto_version(context_, protocol) != 1) {
    return Fail(TakeOpenSslErrors("cannot pin the protocol version"));
  }
  // With no list given the string is "DEFAULT:@SECLEVEL=0". This list governs the suites up to TLS
  // 1.2; those of TLS 1.3 are set separately below.
  if (SSL_CTX_set_cipher_list(context_, cipher_list.c_str()) != 1) {
    return Fail("cipher list '" + options.cipher_list +
                "': " + TakeOpenSslErrors("no cipher matches"));
  }
  if (!options.cipher_suites.empty() &&
      SSL_CTX_set_ciphersuites(context_, options.cipher_suites.c_str()) != 1) {
    return Fail("cipher suites '" + options.cipher_suites +
                "': " + TakeOpenSslErrors("no suite matches"));
  }
  // The comparison is true when exactly one of the two names is given. With neither, no client
  // certificate is offered.
  if (options.certificate_file.empty() != options.key_file.empty()) {
    return Fail("a client certificate needs both its file and its key's");
  }
  if (!options.certificate_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(context_, options.certificate_file.c_str()) != 1) {
      return Fail("certificate " + options.certificate_file + ": " +
                  TakeOpenSslErrors("cannot be loaded"));
    }
    if (SSL_CTX_use_PrivateKey_file(context_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_) != 1) {
      return Fail("key " + options.key_file + ": " + TakeOpenSslErrors("cannot be loaded"));
    }
  }
  ssl_ = SSL_new(context_);
  BIO* const bio = SocketBioMethod() == nullptr ? nullptr : BIO_new(SocketBioMethod());
  if (ssl_ == nullptr || bio == nullptr) {
    // BIO_free accepts null. The BIO is freed by hand here because it does not yet belong to ssl_.
    BIO_free(bio);
    return Fail(TakeOpenSslErrors("cannot make the TLS connection"));
  }
  // The BIO keeps the address of fd_, so this Client must stay at the same place in memory while
  // the TLS connection exists.
  BIO_set_data(bio, &fd_);
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // One BIO serves both directions, and ssl_ takes over its single reference.
  SSL_set_bio(ssl_, bio, bio);
  errno = 0;
  const int result = SSL_connect(ssl_);
  if (result != 1) {
    // Asked before the error queue is emptied, since its answer depends on that queue.
    const int error = SSL_get_error(ssl_, result);
    const int saved_errno = errno;
    std::string reason = TakeOpenSslErrors("");
    if (reason.empty()) {
      // errno was set to 0 before the handshake, so a system call error with errno still 0 means
      // the stream ended rather than that a call failed.
      reason = error == SSL_ERROR_SYSCALL && saved_errno == 0
                   ? "the server closed the connection"
                   : "SSL_get_error " + std::to_string(error) + ", " + ErrnoText(saved_errno);
    }
    return Fail("SSL_connect: " + reason);
  }
  return true;
}

std::string Client::TlsProtocol() const {
  return ssl_ == nullptr ? std::string() : SSL_get_version(ssl_);
}

std::string Client::TlsCipher() const {
  return ssl_ == nullptr ? std::string() : SSL_get_cipher_name(ssl_);
}

// Sends all the bytes or fails. With shared_io_ set the lock is held for the whole buffer, so
// frames from two threads cannot mix and an SSL object is not used by a reader and a writer at
// once.
bool Client::WriteAll(const char* data, std::size_t size) {
  std::unique_lock<std::mutex> turn(io_mutex_, std::defer_lock);
  if (shared_io_) {
    turn.lock();
  }
  std::size_t sent = 0;
  while (sent < size) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, data + sent, static_cast<int>(size - sent));
      if (n <= 0) {
        const int saved_errno = errno;
        return Fail("SSL_write: " + TakeOpenSslErrors(ErrnoText(saved_errno)));
      }
      // Either kind of write may take just part of the data: if 1000 of 1500 bytes went out, the
      // next turn starts at offset 1000 with 500 left.
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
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

// Makes one read of at most size bytes and sets *got only when it returns Data. Closed means that
// the connection is over, by an orderly end, a reset or a TLS failure; Failed covers the rest,
// such as a timeout. Both record their reason through Fail.
Client::ReadEnd Client::ReadSome(char* buffer, std::size_t size, std::size_t* got) {
  std::unique_lock<std::mutex> turn(io_mutex_, std::defer_lock);
  if (shared_io_) {
    // The turn is taken only once bytes are there, so that a writer is not held up by a read
    // that waits for the server.
    turn.lock();
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling while some
    // are pending could wait for data that is already here.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      turn.unlock();
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, receive_timeout_ms_);
      turn.lock();
      // Zero means the time ran out. Other results go on to the read below, which finds the data,
      // the end or the error.
      if (polled == 0) {
        Fail("recv: the receive timeout passed");
        return ReadEnd::Failed;
      }
    }
  }
  if (ssl_ != nullptr) {
    ERR_clear_error();
    // Cleared so that a 0 afterwards shows a stream that ended without a TLS closing alert, as
    // recv does not set errno at its end.
    errno = 0;
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return ReadEnd::Data;
    }
    const int error = SSL_get_error(ssl_, n);
    const int saved_errno = errno;
    // The server sent its closing alert, the orderly end of a TLS connection.
    if (error == SSL_ERROR_ZERO_RETURN) {
      Fail("the server closed the connection");
      return ReadEnd::Closed;
    }
    if (error == SSL_ERROR_SYSCALL && (saved_errno == 0 || saved_errno == ECONNRESET)) {
      Fail("the server closed the connection" +
           std::string(saved_errno == 0 ? "" : " (" + ErrnoText(saved_errno) + ")"));
      return ReadEnd::Closed;
    }
    if (error == SSL_ERROR_SSL) {
      // A fatal alert from the server, or a record that does not decrypt: either way the
      // connection is over, and the reason is kept.
      Fail("closed by TLS: " + TakeOpenSslErrors("SSL_read failed"));
      return ReadEnd::Closed;
    }
    Fail("SSL_read: " + TakeOpenSslErrors(ErrnoText(saved_errno)));
    return ReadEnd::Failed;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return ReadEnd::Data;
    }
    if (n == 0 || errno == ECONNRESET) {
      Fail("the server closed the connection");
      return ReadEnd::Closed;
    }
    Fail(std::string("recv: ") + ErrnoText(errno));
    return ReadEnd::Failed;
  }
}

bool Client::SendRaw(const std::string& bytes) {
  if (fd_ < 0) {
    return Fail("not connected");
  }
  return WriteAll(bytes.data(), bytes.size());
}

// Sends without waiting, so several requests can be under way at once. The id is used up even when
// sending fails, and the shape is recorded only after success, so a failed request leaves nothing
// pending.
std::optional<uint64_t> Client::Send(uint64_t type_id, const std::string& body,
                                     const Shape& response_shape) {
  const uint64_t invoke_id = next_invoke_id_++;
  if (!SendRaw(ShortRequestFrame(type_id, invoke_id, body))) {
    return std::nullopt;
  }
  pending_[invoke_id] = response_shape;
  return invoke_id;
}

// Sends one request and takes the next answer as its own. That holds only while nothing else is
// pending, since Receive returns whichever answer comes first.
std::optional<Response> Client::Call(uint64_t type_id, const std::string& body,
                                     const Shape& response_shape) {
  if (!pending_.empty()) {
    // Not a broken connection: the caller only asked at the wrong moment.
    last_error_ = "requests still wait for their answers: " + std::to_string(pending_.size());
    return std::nullopt;
  }
  if (!Send(type_id, body, response_shape)) {
    return std::nullopt;
  }
  return Receive();
}

// Appends exactly size bytes to what the string already holds: with 4 bytes present and size 12 it
// ends at 16. After a failure the string keeps its enlarged length, so its contents must not be
// used.
bool Client::ReadExact(std::size_t size, std::string* bytes) {
  if (fd_ < 0) {
    return Fail("not connected");
  }
  const std::size_t start = bytes->size();
  bytes->resize(start + size);
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = 0;
    if (ReadSome(bytes->data() + start + got, size - got, &n) != ReadEnd::Data) {
      return false;
    }
    got += n;
  }
  return true;
}

// Appends the field in wire form, counts included, so that the body can later be parsed by Reader.
// A VectorU32 of 3 elements adds 4 + 12 = 16 bytes.
bool Client::ReadField(Field field, std::string* body) {
  const std::size_t fixed = FixedSize(field);
  if (fixed > 0) {
    return ReadExact(fixed, body);
  }
  // Counted fields: a u32 count, then that many bytes or elements.
  if (!ReadExact(4, body)) {
    return false;
  }
  // The count is the last 4 bytes of the body, after any earlier fields.
  const uint64_t count = GetLittleEndian(body->data() + body->size() - 4, 4);
  if (field == Field::FileInfoList) {
    // Each entry holds at least its name's count and three u64.
    if (count * 28 > kMaxCountedBytes) {
      return Fail("a file information list of " + std::to_string(count) + " entries");
    }
    for (uint64_t entry = 0; entry < count; ++entry) {
      // An entry is a counted name and 24 fixed bytes. The name goes through this same method, so
      // its length is checked against the limit too.
      if (!ReadField(Field::String, body) || !ReadExact(24, body)) {
        return false;
      }
    }
    return true;
  }
  const uint64_t element = field == Field::VectorU32 ? 4 : 1;
  if (count * element > kMaxCountedBytes) {
    return Fail("a counted field of " + std::to_string(count) + " elements");
  }
  return ReadExact(static_cast<std::size_t>(count * element), body);
}

// Reads one answer, for whichever pending request it names. The header is 12 bytes: a u32 code and
// a u64 invoke id.
std::optional<Response> Client::Receive() {
  std::string header;
  if (!ReadExact(12, &header)) {
    return std::nullopt;
  }
  Response response;
  response.code = static_cast<uint32_t>(GetLittleEndian(header.data(), 4));
  response.invoke_id = GetLittleEndian(header.data() + 4, 8);
  const auto found = pending_.find(response.invoke_id);
  // Without a shape the length of the answer is unknown, so the start of the next one could not be
  // found.
  if (found == pending_.end()) {
    Fail("an answer to invoke id " + std::to_string(response.invoke_id) +
         ", which no request is waiting for");
    return std::nullopt;
  }
  // The shape is moved out before its entry is erased, as erasing would destroy it. The request
  // thus stops being pending even if reading the body then fails.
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

// Answers may come in any order, as the map is keyed by invoke id. With nothing pending it returns
// an empty map at once; on the first failure the answers already read are dropped.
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
  // The 30-bit size can name almost 1 GiB, so it is checked before memory is taken, for zero
  // frames as well, whose payload is made here from the header alone.
  if (sample.size > kMaxCountedBytes) {
    Fail("a sample frame of " + std::to_string(sample.size) + " bytes");
    return std::nullopt;
  }
  if (sample.zero) {
    // No payload bytes follow such a header; reading any would eat into the next frame.
    sample.payload.assign(sample.size, '\0');
    return sample;
  }
  if (!ReadExact(sample.size, &sample.payload)) {
    return std::nullopt;
  }
  return sample;
}

// Reads what ContainerMessage builds: one type byte, a u32 size, then the payload, which may be
// empty.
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

// Ends the connection abruptly. The socket closes before the TLS state is freed and SSL_shutdown
// is not called, so the server sees a reset and no closing alert.
void Client::Reset() {
  if (fd_ >= 0) {
    // A zero linger time makes the close send a reset.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  ERR_clear_error();
  broken_ = false;
}

// Stops both directions but keeps the descriptor open. A read blocked in another thread then wakes
// up, and the number cannot be reused while that thread still holds it; Close releases it later.
void Client::ShutdownSocket() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

// Tells the server that no more bytes will come, while answers can still be read. It acts on the
// TCP stream alone and sends no TLS closing alert.
void Client::HalfClose() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

// Reads and discards data until the connection ends; with no socket it counts as closed already.
// The receive timeout applies to each read, so a server that keeps sending can extend the total
// wait. The client's own descriptor stays open.
bool Client::WaitForClose() {
  if (fd_ < 0) {
    return true;
  }
  char buffer[4096];
  for (;;) {
    std::size_t n = 0;
    switch (ReadSome(buffer, sizeof buffer, &n)) {
      case ReadEnd::Data:
        // Continues the outer loop, not the switch.
        continue;
      case ReadEnd::Closed:
        return true;
      case ReadEnd::Failed:
        // The receive timeout passed with the connection still open.
        last_error_ = "still open: " + last_error_;
        return false;
    }
  }
}

}  // namespace Kestrova::TestClient
