#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The connection's OpenSSL objects, kept out of this header's users' sight.
struct ssl_st;
struct ssl_ctx_st;

// A client of the server's request/response protocol written apart from the server: its own
// blocking socket and its own little-endian writer and reader, built from the frame layouts
// below and sharing no code with the server, so that a fault the server's encoders share with
// their decoders still shows.
//
// Every integer on the wire is little-endian, with no padding, tags or checksums.
//
// A short request, client to server:
//
// | offset | size     | field                  |
// |--------|----------|------------------------|
// | 0      | 8        | request-type id        |
// | 8      | 8        | invoke id              |
// | 16     | variable | request body           |
//
// Its response, server to client:
//
// | offset | size     | field                                   |
// |--------|----------|-----------------------------------------|
// | 0      | 4        | result code, 0 for success              |
// | 4      | 8        | invoke id of the request answered       |
// | 12     | variable | response body, only when the code is 0  |
//
// Field encodings in a body: integers and bool as their raw bytes (1, 2, 4 or 8); a string and
// a byte vector as a u32 byte count and the bytes; a vector as a u32 element count and the
// elements' bytes; a
// map as a u32 entry count and each entry's key and value; a tuple as its elements in order.
// Nothing announces a body's length: the reader knows it from the request type.
//
// A long request keeps the connection from its type id to its final code:
//
// | step | direction        | content                                                      |
// |------|------------------|--------------------------------------------------------------|
// | 1    | client to server | request-type id, u64                                         |
// | 2    | client to server | the parameter block: the type's fields, no invoke id         |
// | 3    | both             | the type's own blocks, sample frames or container messages   |
// | 4    | server to client | the final code, u32 alone                                    |
//
// after which the connection takes the next request (code kept) or is closed.
//
// A sample frame: a u32 header (bits 0-29 the payload size, bit 30 an all-zero payload that is
// left out, bit 31 the sample's flag), then the payload unless bit 30 is set.
//
// A container message: u8 type, u32 payload size, the payload.
//
// Over TLS (ConnectTls) the same frames travel inside the TLS records; the TLS code is
// OpenSSL's, driven by this client's own blocking socket.
//
// Failures are return values (nullopt, false) with a reason in LastError(); nothing throws.

namespace Kestrova::TestClient {

// Builds little-endian frames.
class Writer {
 public:
  Writer& U8(uint8_t value);
  Writer& U16(uint16_t value);
  Writer& U32(uint32_t value);
  Writer& U64(uint64_t value);

  Writer& Bool(bool value) { return U8(value ? 1 : 0); }

  // A u32 length, then the bytes.
  Writer& String(const std::string& value);
  // A u32 count, then each element's 4 bytes.
  Writer& VectorU32(const std::vector<uint32_t>& values);
  // A u32 count, then the bytes: the same bytes as String of the same content.
  Writer& ByteVector(const std::vector<uint8_t>& values);
  // Bytes as they are, for frames that break the rules on purpose.
  Writer& Raw(const std::string& bytes);

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The bytes of a short request: type id, invoke id, body.
std::string ShortRequestFrame(uint64_t type_id, uint64_t invoke_id, const std::string& body);
// The bytes of a response: code, invoke id and, for code 0 only, the body.
std::string ResponseFrame(uint32_t code, uint64_t invoke_id, const std::string& body);

// The first bytes of a long request: its type id, then its parameter block.
std::string LongRequestStart(uint64_t type_id, const std::string& parameters);

// A sample frame carrying `payload`.
std::string SampleFrame(const std::string& payload, bool flag = false);
// A sample frame of `size` zero bytes, sent as the header alone.
std::string ZeroSampleFrame(uint32_t size, bool flag = false);
// A container message.
std::string ContainerMessage(uint8_t type, const std::string& payload);

// A sample frame as received.
struct Sample {
  bool flag = false;
  // The payload was left out as all zeros; `payload` then holds `size` zero bytes.
  bool zero = false;
  uint32_t size = 0;
  std::string payload;
};

// A container message as received.
struct Message {
  uint8_t type = 0;
  std::string payload;
};

// Reads little-endian fields from bytes already in hand. Each read fails (false) when too few
// bytes are left, and leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}

  bool U8(uint8_t* value);
  bool U16(uint16_t* value);
  bool U32(uint32_t* value);
  bool U64(uint64_t* value);
  bool String(std::string* value);
  bool VectorU32(std::vector<uint32_t>* values);
  bool ByteVector(std::vector<uint8_t>* values);

  bool AtEnd() const { return position_ == bytes_.size(); }

  std::size_t Remaining() const { return bytes_.size() - position_; }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

// The encodings a response body is read by.
enum class Field {
  U8,
  U16,
  U32,
  U64,
  String,
  VectorU32,
  ByteVector,
  // The file information list: a u32 entry count, then per entry a string and three u64.
  FileInfoList
};

// A response body's layout: its fields in wire order.
using Shape = std::vector<Field>;

struct Response {
  uint32_t code = 0;
  uint64_t invoke_id = 0;
  // The body's bytes as they arrived (empty for a failed answer); decode them with a Reader.
  std::string body;
};

// The one protocol version a TLS connection offers.
enum class TlsVersion {
  Tls10,
  Tls11,
  Tls12,
  Tls13
};

// "1.0", "1.1", "1.2" or "1.3"; nullopt for anything else.
std::optional<TlsVersion> ParseTlsVersion(const std::string& text);

// How ConnectTls speaks TLS.
struct TlsOptions {
  TlsVersion version = TlsVersion::Tls13;
  // PEM files of the client certificate (a chain may follow it) and of its unencrypted key;
  // both empty to present no certificate.
  std::string certificate_file;
  std::string key_file;
  // TLS 1.0 to 1.2: the cipher list in OpenSSL's syntax; empty for OpenSSL's default. The
  // client adds "@SECLEVEL=0" itself, without which OpenSSL 3 refuses TLS 1.0 and 1.1.
  std::string cipher_list;
  // TLS 1.3: the cipher suites, such as "TLS_AES_128_GCM_SHA256"; empty for the default.
  std::string cipher_suites;
};

// One blocking TCP connection, plain or TLS, to a server on a loopback address. The server's
// certificate is not checked: this client tests servers, it does not trust them. Not
// thread-safe; distinct clients may be used on distinct threads.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Connects to `address` (a numeric IPv4 or IPv6 address; never looked up by name) and
  // `port`. Every later read or write gives up after `timeout`.
  bool Connect(const std::string& address, uint16_t port,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Connect, then the TLS handshake as `options` say. At TLS 1.3 a server that refuses the
  // client's certificate may only say so after the handshake: the client then sees the
  // close at its first read (Receive fails, WaitForClose is true).
  bool ConnectTls(const std::string& address, uint16_t port, const TlsOptions& options,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The negotiated protocol ("TLSv1", "TLSv1.3") and cipher of a TLS connection; "" otherwise.
  std::string TlsProtocol() const;
  std::string TlsCipher() const;

  // Sends a short request with the next invoke id (from 1, per client) and remembers how to
  // read its answer's body; returns the invoke id, or nullopt when the write failed. Requests
  // may be sent back to back before any answer is read.
  std::optional<uint64_t> Send(uint64_t type_id, const std::string& body,
                               const Shape& response_shape);
  // One request and its answer: Send, then Receive. Refused (nullopt, nothing sent) while
  // requests are in flight, whose answers would come first.
  std::optional<Response> Call(uint64_t type_id, const std::string& body,
                               const Shape& response_shape);
  // Writes the bytes as they are: bad ids, truncated bodies, oversized counts.
  bool SendRaw(const std::string& bytes);

  // Reads the next response, whichever request it answers, and reads its body by the shape of
  // the request its invoke id names. An invoke id no request is waiting for is a failure.
  std::optional<Response> Receive();
  // Receives until every sent request is answered; answers keyed by invoke id.
  std::optional<std::map<uint64_t, Response>> ReceiveAll();

  // Exactly `size` bytes from the connection, whatever they are.
  std::optional<std::string> ReadBytes(std::size_t size);
  // A u32: a long request's answer code or final code.
  std::optional<uint32_t> ReadU32();
  // One sample frame.
  std::optional<Sample> ReceiveSample();
  // One container message.
  std::optional<Message> ReceiveMessage();

  // True once the server has closed the connection: a read that finds the end of the stream,
  // a reset or, over TLS, a fatal alert (its text then in LastError()), discarding any bytes
  // before it. False when the connection stays open past the timeout.
  bool WaitForClose();

  // Requests sent and not yet answered.
  std::size_t Pending() const { return pending_.size(); }

  const std::string& LastError() const { return last_error_; }

  // Records a fault that a request's own decoder found in what arrived (LastError()); false.
  bool Reject(const std::string& reason) { return Fail(reason); }

  // Sends the TLS closing alert first on a healthy TLS connection.
  void Close();

  // From now on one thread may read (ReceiveMessage, ReadBytes, WaitForClose) while another
  // writes (SendRaw): reads and writes then take turns on the connection, a read waiting for
  // bytes outside the turn. LastError() is for after both threads are done.
  void ShareIo() { shared_io_ = true; }

  // Ends both directions of the socket at once, from any thread: a blocked read returns.
  void ShutdownSocket();

  // Ends the sending direction only (a half-close: the peer reads the end of the stream, with
  // no closing alert and no reset), leaving the connection open for reading.
  void HalfClose();

  // Drops the connection with a reset (no closing alert, no orderly end): the server's next
  // look at the socket fails.
  void Reset();

 private:
  // How a read ended short of data.
  enum class ReadEnd {
    Data,
    Closed,
    Failed
  };

  // The TLS half of ConnectTls, over the connected socket.
  bool StartTls(const TlsOptions& options);
  // Writes all bytes; false with LastError() set.
  bool WriteAll(const char* data, std::size_t size);
  // Reads some bytes into `buffer` (up to `size`): Data with their count in `*got`, Closed
  // when the peer closed (end of stream, reset, TLS alert) or Failed, LastError() set either
  // way.
  ReadEnd ReadSome(char* buffer, std::size_t size, std::size_t* got);
  bool ReadExact(std::size_t size, std::string* bytes);
  bool ReadField(Field field, std::string* body);
  bool Fail(const std::string& reason);

  int fd_ = -1;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  // Set once the connection failed: no closing alert is sent over it.
  bool broken_ = false;
  uint64_t next_invoke_id_ = 1;
  std::map<uint64_t, Shape> pending_;
  std::string last_error_;
  // Held by a read or a write while ShareIo is on.
  std::mutex io_mutex_;
  bool shared_io_ = false;
  int receive_timeout_ms_ = 30000;
};

}  // namespace Kestrova::TestClient
