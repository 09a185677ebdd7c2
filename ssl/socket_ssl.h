#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "common/clock.h"
#include "common/exception.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "common/thread_annotations.h"
#include "network/async_stream.h"
#include "network/buffers.h"
#include "network/end_point.h"
#include "network/file_memory_map.h"
#include "network/file_range.h"
#include "network/operation.h"

namespace Kestrova::Ssl {

// The identity of the client of an accepted TLS connection, taken from its certificate. All
// fields stay empty until the accepting check passed, and never change afterwards.
struct CertificateUserData {
  std::string commonName;           // NOLINT(readability-identifier-naming): the record's names
  std::string unstructuredName;     // NOLINT(readability-identifier-naming)
  std::string unstructuredAddress;  // NOLINT(readability-identifier-naming)
  std::string emailAddress;         // NOLINT(readability-identifier-naming)
  // Upper-case hexadecimal, two digits per byte, no leading zero bytes, "0" for zero.
  std::string serialNumber;  // NOLINT(readability-identifier-naming)
};

// The longest subject entry taken into the identity. Longer ones are refused, never cut: the
// prefix of a long name may be somebody else's name.
inline constexpr int kMaxNameEntryBytes = 2047;

// Empties the calling thread's OpenSSL error queue into a chain around `base`, oldest entry
// outermost: 0x9800D1 "SSL error '%1%' with sub error '%2%'." holding `base` and the rest,
// where each entry is 0x9800D3 "OPENSSL error: 0x%x1% '%2%'." (code and OpenSSL's text for
// it). An empty queue returns `base` unchanged. Any thread; uses only the caller's queue.
Error ProcessErrorQueue(Error base);

// Decides what a TLS call on `connection` that returned `result` (0 or negative) means, right
// after the call and on its thread (the error queue and errno are the call's):
// - true: the step is finished;
// - false: retry once the descriptor is writable (`want_write` set) or readable (cleared);
// - otherwise it throws, and `base` (0x9800C8 naming the failed call) is replaced by what is
//   thrown: 0x9800CF after a close notification; 0x9800C9 when the peer closed the
//   connection without one; 0x9800D1 with the system error after a failed system call; or
//   `base` with the error queue folded in. All but 0x9800CF mark the connection shut in both
//   directions, so no close notification is sent afterwards.
bool HandleResult(SSL* connection, int result, bool& want_write, Error& base);

// As above for a result already classified by SSL_get_error as `classification`.
bool HandleResult(SSL* connection, int result, int classification, bool& want_write, Error& base);

// The check of an accepting handshake that SSL_accept finished: the client's certificate
// must have verified and must name its owner. Fills `user_data` only when it passes. Throws
// 0x9800CA "certificate not valid" or "No peer certificate was presented", or 0x9800C8
// "Wrong user data in peer certificate" (no name; a name that cannot be read as plain
// bytes: any string type but UTF8String, PrintableString, IA5String and VisibleString, a NUL
// byte, more than kMaxNameEntryBytes bytes; a negative serial number). Leaves the
// connection's shutdown state alone.
void CheckAcceptedPeer(SSL* connection, CertificateUserData& user_data);

// The check of a connecting handshake that SSL_connect finished: when the connection
// verifies its peer, the verification must have passed. Throws 0x9800CA "SSL_connect".
void CheckConnectedPeer(SSL* connection);

// What a socket's data steps call in place of SSL_read, SSL_write and SSL_get_error, so that
// a test can see each call's address and length and choose its outcome. Called with the
// socket's lock held, on the thread that runs the step.
class TlsIoForTest {
 public:
  TlsIoForTest() = default;
  TlsIoForTest(const TlsIoForTest&) = delete;
  TlsIoForTest& operator=(const TlsIoForTest&) = delete;
  virtual ~TlsIoForTest() = default;

  virtual int Read(SSL* connection, void* data, int size) = 0;
  virtual int Write(SSL* connection, const void* data, int size) = 0;
  // The classification (an SSL_ERROR_ value) of the last Read or Write that returned
  // `result`, 0 or less.
  virtual int Classify(SSL* connection, int result) = 0;
};

// A TLS stream over the descriptor of an inner (TCP) stream. Every TLS step (handshake, read,
// write, file transfer, close) is a multiplexer operation registered under the inner
// descriptor; after each attempt the step says whether it waits for readability or for
// writability, because a TLS read may have to write and a TLS write may have to read.
//
// Always owned by std::shared_ptr before any operation starts (otherwise starting one throws
// std::bad_weak_ptr); every pending operation holds one. At most one operation per direction
// may be pending; a read and a write may be attempted at the same moment on different
// threads, so every call into the connection object is made under the socket's own lock.
// That lock is never held while the multiplexer or the inner stream is called.
//
// Each connection negotiates the highest protocol version that both sides allow.
//
// Reads take a record at a time: a read smaller than kReadAheadBytes asks the library for as
// much as it has into the socket's read-ahead buffer, and what the read does not need waits
// there for the next one (the following requests of a pipelining client), Read or ReadFile. A
// larger read goes straight into the caller's memory. The library itself reads ahead on the
// descriptor too, so one system call brings in as many records as have arrived.
class Socket : public Network::AsyncStream, public std::enable_shared_from_this<Socket> {
 public:
  using Completion = std::function<void(const Error&)>;

  // Small chunks of a write are gathered into this many bytes on the stack, so that they
  // leave in one record; larger chunks are written from the caller's memory.
  static constexpr uint64_t kGatherBytes = 0x4000;
  // What a small read asks the library for, a record's largest plaintext. The read-ahead
  // buffer is made, as large as what is left over, when a small read leaves plaintext over,
  // and released when a read waits for the peer with nothing left in it.
  static constexpr uint64_t kReadAheadBytes = 0x4000;
  // What a read that leaves plaintext over (a pipelining client) goes on taking in from the
  // descriptor, as long as it holds more, into the read-ahead buffer.
  static constexpr uint64_t kTakeInBytes = uint64_t{256} << 10;

  // A connection object on `context` attached to the inner stream's descriptor. The inner
  // stream is kept alive and keeps its descriptor. Throws 0x9800C8 "No context is given to
  // socket!", "SSL_new" or "SSL_set_fd"; then nothing is left behind, not even entries in the
  // calling thread's OpenSSL error queue.
  Socket(const std::shared_ptr<Network::AsyncStream>& inner,
         const std::shared_ptr<SSL_CTX>& context);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Shuts the inner stream down (an error doing so is dropped); sends no close notification.
  ~Socket() override;

  // The client's and the server's handshake; each completes with success once the handshake
  // and the peer check of its side passed (Accept has then filled GetUserData). Deadline:
  // now + the process default stream timeout.
  void Connect(Completion&& completion);
  void Accept(Completion&& completion);

  // The client's identity; complete once Accept succeeded, never changed afterwards.
  const CertificateUserData& GetUserData() const { return user_data_; }

  // A record that the requests of this connection share while any of them holds it: the live
  // one, or else the one `make` returns, which every later call gets until its last holder lets
  // it go. The socket keeps it weakly, under a lock of its own, so requests of other
  // connections never wait for it. One kind of record per socket; any thread.
  template <class Make>
  std::shared_ptr<void> SharedRecord(Make&& make) {
    {
      const ScopedLock<Spin> guard(&record_lock_);
      if (std::shared_ptr<void> live = record_.lock()) {
        return live;
      }
    }
    // Made outside the lock; a record that loses the race below is dropped after it.
    std::shared_ptr<void> made = std::forward<Make>(make)();
    const ScopedLock<Spin> guard(&record_lock_);
    if (std::shared_ptr<void> live = record_.lock()) {
      return live;
    }
    record_ = made;
    return made;
  }

  // What the server builds once from the connection's identity (its certificate record and
  // peer), kept for the socket's life: the first `make` that returns stores its result, which
  // every later call gets. A `make` that throws stores nothing, so the next call tries again.
  // Racing first calls may each make one; all get the one stored. One kind per socket; any
  // thread.
  template <class Make>
  std::shared_ptr<void> IdentityRecord(Make&& make) {
    {
      const ScopedLock<Spin> guard(&record_lock_);
      if (identity_) {
        return identity_;
      }
    }
    std::shared_ptr<void> made = std::forward<Make>(make)();
    const ScopedLock<Spin> guard(&record_lock_);
    if (!identity_) {
      identity_ = std::move(made);
    }
    return identity_;
  }

  // Reads and writes, also of empty Buffers, and file transfers: see Network::AsyncStream.
  // Failures reach the completion; only SendFile and ReadFile throw, when the range cannot be
  // mapped.
  void Write(const std::shared_ptr<Network::Buffers>& buffers, Completion&& completion,
             const Clock::time_point& deadline) override;
  void Read(const std::shared_ptr<Network::Buffers>& buffers, Completion&& completion,
            const Clock::time_point& deadline) override;
  void SendFile(const FileRange& range, Completion&& completion,
                const Clock::time_point& deadline) override;
  void ReadFile(const FileRange& range, Completion&& completion,
                const Clock::time_point& deadline) override;

  // Takes plaintext into the read-ahead buffer while nobody reads, up to `bytes` held; with
  // the buffer full it only watches. A read that starts meanwhile takes over: from then on
  // this operation takes nothing, so the read never waits on the descriptor for bytes held
  // here.
  void ReadAheadWhileIdle(uint64_t bytes, Completion&& completion,
                          const Clock::time_point& deadline) override;
  // Forwarded to the inner stream.
  void WatchRead(Completion&& completion, const Clock::time_point& deadline) override;
  void WatchWrite(Completion&& completion, const Clock::time_point& deadline) override;
  // Watches the socket below: the peer's end shows there whatever the TLS layer holds.
  void WatchEnd(Completion&& completion) override;
  Network::EndPoint GetPeer() override;
  int GetHandle() override;
  void SetSendBufferSize(int size) override;
  void SetReceiveBufferSize(int size) override;

  // Acts once, from any thread: finishes the pending operations with `reason` (a failure),
  // then sends a close notification unless one was sent already, a TLS error ended the
  // connection or the handshake has not finished, and shuts the inner stream down. A close
  // that fails is printed "Error: %1%.". After the multiplexer's stop it only shuts the
  // inner stream down.
  void Shutdown(const Error& reason) override;

  // Neither side's close notification went or came, and no TLS error ended the connection.
  virtual bool IsOpen();

  // The steps the operations run: true when finished; false to be retried once the
  // descriptor is writable (`want_write` set) or readable (cleared); or a thrown Error.
  bool TryConnect(bool& want_write);
  bool TryAccept(bool& want_write);
  bool TryDisconnect(bool& want_write);
  bool TryRead(bool& want_write, const std::shared_ptr<Network::Buffers>& buffers);
  bool TryWrite(bool& want_write, const std::shared_ptr<Network::Buffers>& buffers);
  bool TrySendFile(bool& want_write, const std::shared_ptr<FileMemoryMapReader>& reader);
  bool TryReadFile(bool& want_write, const std::shared_ptr<FileMemoryMapWriter>& writer);
  // The step of ReadAheadWhileIdle: never finishes; throws the end or failure it meets.
  bool TryReadAhead(Network::WantedFlag& wanted, uint64_t bytes);

  // The completion of the close step: shuts the inner stream down, prints a failure.
  void OnDisconnected(const Error& result) const;

  // Ssl::HandleResult for this socket's connection object.
  bool HandleResult(int result, bool& want_write, Error& base) KESTROVA_REQUIRES(lock_);

  // Replaces SSL_read, SSL_write and their classification in the data steps; nullptr
  // restores them. Set before the socket carries data.
  void SetIoForTest(std::shared_ptr<TlsIoForTest> io) { io_ = std::move(io); }

  // Whether the socket holds a read-ahead buffer now; it holds none while a read waits for
  // the peer.
  bool HoldsReadAheadForTest() {
    ScopedLock<Mutex> guard(&lock_);
    return ahead_ != nullptr;
  }

  // The plaintext bytes the read-ahead buffer holds now.
  uint64_t HeldAheadForTest() {
    ScopedLock<Mutex> guard(&lock_);
    return ahead_end_ - ahead_begin_;
  }

 private:
  template <bool IsWrite, class Call>
  void StartOperation(Call&& call, bool want_write, const Clock::time_point& deadline,
                      Completion&& completion);

  // One SSL_read or SSL_write of at most INT_MAX bytes, through the test seam when set.
  int ReadSome(void* data, uint64_t size) KESTROVA_REQUIRES(lock_);
  int WriteSome(const void* data, uint64_t size) KESTROVA_REQUIRES(lock_);
  // HandleResult for a result of ReadSome or WriteSome.
  bool HandleIoResult(int result, bool& want_write, Error& base) KESTROVA_REQUIRES(lock_);
  // HandleIoResult for a read that got no bytes: when the read is to wait for the
  // descriptor, an empty read-ahead buffer is released first.
  bool WaitOrFail(int result, bool& want_write) KESTROVA_REQUIRES(lock_);
  // Whether the peer's first bytes (or its close) can be read from the descriptor, asked
  // without taking them. The accepting step waits for them before its first call into the
  // library: that call sets up the connection's record and message buffers (tens of KiB,
  // zeroed, on fresh heap pages in a burst), and a new connection's client hello often
  // comes a moment after the accept. Paid up front, a burst of connections that have not
  // spoken yet keeps the acceptor from draining the listen backlog, which then drops the
  // burst's later connection requests (each one retried by its client a second later).
  bool PeerHasSent() KESTROVA_REQUIRES(lock_);
  // Releases the read-ahead buffer when it holds nothing; for a read about to wait.
  void ReleaseEmptyAhead() KESTROVA_REQUIRES(lock_);
  // True (once) when the descriptor's last read came back short of what the library asked
  // for, nothing was written since and the library holds nothing: a read then waits for the
  // descriptor without asking it first. The empty read-ahead buffer is released then.
  bool BurstEnded() KESTROVA_REQUIRES(lock_);
  // Keeps `size` bytes that a read did not need as the read-ahead buffer's whole content (it
  // is empty when called), in a buffer of at least that size.
  void KeepAhead(const unsigned char* bytes, uint64_t size) KESTROVA_REQUIRES(lock_);
  // The steps of TryRead and TryReadFile: true when the read has finished.
  bool ReadInto(bool& want_write, Network::Buffers& rest) KESTROVA_REQUIRES(lock_);
  bool ReadFileInto(bool& want_write, const std::shared_ptr<FileMemoryMapWriter>& writer)
      KESTROVA_REQUIRES(lock_);
  // Adds `size` bytes behind what the read-ahead buffer holds, growing it up to `limit`
  // bytes (or what it must hold, if more).
  void AppendAhead(const unsigned char* bytes, uint64_t size, uint64_t limit)
      KESTROVA_REQUIRES(lock_);
  // Takes what the descriptor holds into the read-ahead buffer, up to kTakeInBytes held; an
  // end or failure met on the way is kept for the next read (ThrowHeldFailure).
  void TakeInWhatArrived() KESTROVA_REQUIRES(lock_);
  // Throws the end or failure that TakeInWhatArrived met, once a read has to go past what is
  // held.
  void ThrowHeldFailure() const KESTROVA_REQUIRES(lock_);
  // Moves what the read-ahead buffer holds into the front of `buffers`, as far as it goes;
  // returns the byte count.
  uint64_t TakeAhead(Network::Buffers& buffers) KESTROVA_REQUIRES(lock_);

  struct SslFree {
    void operator()(SSL* connection) const noexcept { SSL_free(connection); }
  };

  std::unique_ptr<SSL, SslFree> connection_ KESTROVA_PT_GUARDED_BY(lock_);
  const std::shared_ptr<Network::AsyncStream> inner_;
  // Told with every operation this socket registers on the inner stream's descriptor.
  const uint64_t owner_ = Network::MakeDescriptorOwner();
  // Written once by the accepting step before its completion is posted.
  CertificateUserData user_data_;
  // Cleared by the first Shutdown.
  std::atomic<bool> open_{true};
  // Serializes every call into the connection object, with the HandleResult that reads the
  // calling thread's error queue after it. Plain (not recursive): nothing under it calls back.
  Mutex lock_;
  std::shared_ptr<TlsIoForTest> io_;
  // Plaintext read and not yet taken: [ahead_begin_, ahead_end_) of ahead_.
  std::unique_ptr<unsigned char[]> ahead_ KESTROVA_GUARDED_BY(lock_);
  uint64_t ahead_capacity_ KESTROVA_GUARDED_BY(lock_) = 0;
  uint64_t ahead_begin_ KESTROVA_GUARDED_BY(lock_) = 0;
  uint64_t ahead_end_ KESTROVA_GUARDED_BY(lock_) = 0;
  // A read (Read, ReadFile) waits on the descriptor: a read ahead takes nothing meanwhile.
  // Left set by a read that failed or was cancelled, when the connection is over anyway.
  bool read_under_way_ KESTROVA_GUARDED_BY(lock_) = false;
  // The end or failure a read met while taking in more than it needed.
  std::optional<Error> held_failure_ KESTROVA_GUARDED_BY(lock_);
  // Set by the watch on the connection's socket BIO (under the lock, as every library call
  // is) when its last read from the descriptor came back short; cleared by every write.
  bool drained_ = false;
  // Set once the accepting step has seen the client's first bytes: from then on every
  // attempt calls the library, which keeps the handshake's state.
  bool hello_arrived_ KESTROVA_GUARDED_BY(lock_) = false;
  Spin record_lock_;
  std::weak_ptr<void> record_ KESTROVA_GUARDED_BY(record_lock_);
  std::shared_ptr<void> identity_ KESTROVA_GUARDED_BY(record_lock_);
};

}  // namespace Kestrova::Ssl
