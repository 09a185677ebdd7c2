#include "ssl/socket_ssl.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "network/multiplexer.h"
#include "network/operation.h"

namespace Kestrova::Ssl {
namespace {

// The peer checks run inside the socket's handshake steps; their errors name those steps.
#define KESTROVA_THROW_FROM(code, function, message)                                        \
  throw ::Kestrova::ErrorT<(code)>(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT(function), \
                                   KESTROVA_TEXT(message))

bool IsShutdownStep(const Error& base) {
  const char* message = base.GetMessage().GetText();
  return message != nullptr && std::strcmp(message, "SSL_shutdown") == 0;
}

// OpenSSL 3 reports a peer that closed the TCP connection without a close notification as
// an SSL error with this reason, where older versions gave a system-call error with result 0.
bool IsUnexpectedEof() {
  const unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

[[noreturn]] void ThrowMarkedShut(SSL* connection, const Error& error) {
  SSL_set_shutdown(connection, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  throw Error(error);
}

}  // namespace

Error ProcessErrorQueue(Error base) {
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    return base;
  }
  // A local buffer: the library's static one is shared by every thread.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  Error entry = KESTROVA_ERROR(0x9800D3, "OPENSSL error: 0x%x1% '%2%'.", code, std::string(text));
  Error rest = ProcessErrorQueue(std::move(entry));
  return KESTROVA_ERROR(0x9800D1, "SSL error '%1%' with sub error '%2%'.", base, rest);
}

bool HandleResult(SSL* connection, int result, bool& want_write, Error& base) {
  // errno first: nothing done below may change what the failed call left there.
  const int system_error = errno;
  const int classification = SSL_get_error(connection, result);
  errno = system_error;
  return HandleResult(connection, result, classification, want_write, base);
}

bool HandleResult(SSL* connection, int result, int classification, bool& want_write, Error& base) {
  const int system_error = errno;
  switch (classification) {
    case SSL_ERROR_NONE:
      return true;
    case SSL_ERROR_WANT_READ:
      want_write = false;
      return false;
    case SSL_ERROR_WANT_WRITE:
      want_write = true;
      return false;
    case SSL_ERROR_ZERO_RETURN: {
      // The peer closed properly: its close notification is recorded by the library itself.
      ErrorT<0x9800CF> raised(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT,
                              KESTROVA_TEXT("SSL zero return with error %1%."), base);
      base = raised;
      throw raised;  // NOLINT(misc-throw-by-value-catch-by-reference): the step keeps a copy
    }
    case SSL_ERROR_SYSCALL: {
      const bool closing = IsShutdownStep(base);
      base = ProcessErrorQueue(std::move(base));
      if (result == -1 && system_error != 0) {
        base = KESTROVA_ERROR(0x9800D1, "System call failed with error: %1% and posix error: %2%.",
                              base, KESTROVA_POSIX_ERROR(system_error));
      } else if (result == 0) {
        base = KESTROVA_ERROR(0x9800C9, "Unexpected end of encrypted stream with error %1%.", base);
      } else if (result == -1 && closing) {
        // No system error recorded while closing: this side's close notification is as sent
        // as it will get, and the connection is being dropped anyway.
        return true;
      }
      ThrowMarkedShut(connection, base);
    }
    default:
      if (classification == SSL_ERROR_SSL && IsUnexpectedEof()) {
        base = KESTROVA_ERROR(0x9800C9, "Unexpected end of encrypted stream with error %1%.",
                              ProcessErrorQueue(std::move(base)));
        ThrowMarkedShut(connection, base);
      }
      base = ProcessErrorQueue(std::move(base));
      ThrowMarkedShut(connection, base);
  }
}

namespace {

struct OpenSslFree {
  void operator()(X509* certificate) const { X509_free(certificate); }

  void operator()(BIGNUM* number) const { BN_free(number); }

  void operator()(char* text) const { OPENSSL_free(text); }
};

// The bytes of the first subject entry with `nid`: empty when there is none, false when the
// entry cannot stand for a name as plain bytes.
bool ReadNameEntry(X509_NAME* subject, int nid, std::string& out) {
  out.clear();
  const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (index < 0) {
    return true;
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  if (value == nullptr) {
    return true;
  }
  // Only the types whose bytes are the text they say: UTF-8 and the ASCII subsets. Wide
  // strings read byte by byte differ from what they say ("owner1" in BMP is not the bytes
  // "owner1", but some other text may be), and a Teletex or other legacy string is in another
  // character set: its bytes may spell somebody else's UTF-8 name. A NUL byte or an over-long
  // name would be cut to a prefix that may be another user's name.
  const int type = ASN1_STRING_type(value);
  const int length = ASN1_STRING_length(value);
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const bool plain_type = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING ||
                          type == V_ASN1_IA5STRING || type == V_ASN1_VISIBLESTRING;
  if (!plain_type || length > kMaxNameEntryBytes ||
      (length > 0 && std::memchr(data, '\0', static_cast<std::size_t>(length)) != nullptr)) {
    return false;
  }
  out.assign(data, static_cast<std::size_t>(length));
  return true;
}

}  // namespace

void CheckAcceptedPeer(SSL* connection, CertificateUserData& user_data) {
  if (static_cast<int>(SSL_get_verify_result(connection)) != X509_V_OK) {
    KESTROVA_THROW_FROM(0x9800CA, "TryAccept", "certificate not valid");
  }
  const std::unique_ptr<X509, OpenSslFree> certificate(SSL_get1_peer_certificate(connection));
  if (!certificate) {
    KESTROVA_THROW_FROM(0x9800CA, "TryAccept", "No peer certificate was presented");
  }
  CertificateUserData read;
  const std::unique_ptr<BIGNUM, OpenSslFree> serial(
      ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate.get()), nullptr));
  // A serial number is never negative; the library verifies one that a CA signed, but its
  // text ("-1234") is not the upper-case hexadecimal the identity promises.
  if (serial && BN_is_negative(serial.get()) != 0) {
    KESTROVA_THROW_FROM(0x9800C8, "TryAccept", "Wrong user data in peer certificate");
  }
  if (serial) {
    const std::unique_ptr<char, OpenSslFree> hex(BN_bn2hex(serial.get()));
    if (hex) {
      read.serialNumber = hex.get();
    }
  }
  X509_NAME* const subject = X509_get_subject_name(certificate.get());
  const bool readable =
      ReadNameEntry(subject, NID_commonName, read.commonName) &&
      ReadNameEntry(subject, NID_pkcs9_unstructuredName, read.unstructuredName) &&
      ReadNameEntry(subject, NID_pkcs9_unstructuredAddress, read.unstructuredAddress) &&
      ReadNameEntry(subject, NID_pkcs9_emailAddress, read.emailAddress);
  if (!readable || (read.commonName.empty() && read.unstructuredName.empty() &&
                    read.unstructuredAddress.empty())) {
    KESTROVA_THROW_FROM(0x9800C8, "TryAccept", "Wrong user data in peer certificate");
  }
  user_data = std::move(read);
}

void CheckConnectedPeer(SSL* connection) {
  if (SSL_get_verify_mode(connection) == SSL_VERIFY_NONE) {
    return;
  }
  if (static_cast<int>(SSL_get_verify_result(connection)) != X509_V_OK) {
    KESTROVA_THROW_FROM(0x9800CA, "TryConnect", "SSL_connect");
  }
}

namespace {

// One SSL_read or SSL_write takes an int length; larger spans go in several calls.
int ClampToInt(uint64_t size) {
  return static_cast<int>(std::min<uint64_t>(size, INT_MAX));
}

Network::Multiplexer& TheMultiplexer() {
  Network::Multiplexer* multiplexer = Module<Network::Multiplexer>::instance.load();
  KESTROVA_ASSERT(multiplexer != nullptr);
  return *multiplexer;
}

Error MakeShutdownError() {
  return KESTROVA_ERROR(0x980009, "Shutdown.");
}

thread_local unsigned char t_ahead_scratch[Socket::kReadAheadBytes];

// Watches the reads of a connection's socket BIO: notes whether the descriptor's last read came
// back short of what the library asked for. The kernel then had nothing more, and once the
// library holds nothing either, a further read would only return "try again" (the burst has
// ended). Every other call passes unchanged.
long DrainWatch(BIO* bio, int operation, const char* /*data*/, std::size_t size, int /*argi*/,
                long /*argl*/, int result, std::size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* const drained = reinterpret_cast<bool*>(BIO_get_callback_arg(bio));
    *drained = result > 0 && processed != nullptr && *processed < size;
  }
  return result;
}

}  // namespace

// NOLINTNEXTLINE(modernize-pass-by-value): the stream is shared, its owner keeps a copy
Socket::Socket(const std::shared_ptr<Network::AsyncStream>& inner,
               const std::shared_ptr<SSL_CTX>& context)
    : connection_(SSL_new(context.get())), inner_(inner) {
  // A failed SSL_new leaves entries in this thread's error queue; a later step on this
  // thread would fold them into an unrelated error.
  if (!context) {
    ERR_clear_error();
    KESTROVA_THROW(0x9800C8, "No context is given to socket!");
  }
  if (!connection_) {
    ERR_clear_error();
    KESTROVA_THROW(0x9800C8, "SSL_new");
  }
  if (SSL_set_fd(connection_.get(), inner_->GetHandle()) <= 0) {
    ERR_clear_error();
    KESTROVA_THROW(0x9800C8, "SSL_set_fd");
  }
  BIO* const descriptor = SSL_get_rbio(connection_.get());
  BIO_set_callback_arg(descriptor, reinterpret_cast<char*>(&drained_));
  BIO_set_callback_ex(descriptor, DrainWatch);
  // The library fills its buffer from the descriptor in one call instead of reading each
  // record's header and body apart. What it holds is never waited for with the descriptor:
  // a read only waits after the library asked for more bytes from the descriptor, or when
  // the library holds nothing and the descriptor's last read showed the burst had ended.
  SSL_set_read_ahead(connection_.get(), 1);
}

Socket::~Socket() {
  try {
    inner_->Shutdown(MakeShutdownError());
  } catch (const Error&) {  // NOLINT(bugprone-empty-catch): a destructor has nowhere to report
  }
}

template <bool IsWrite, class Call>
void Socket::StartOperation(Call&& call, bool want_write, const Clock::time_point& deadline,
                            Completion&& completion) {
  auto operation =
      std::make_shared<Network::ParameterizedMutableOperation<IsWrite, std::decay_t<Call>>>(
          std::move(completion), deadline.time_since_epoch().count(), std::forward<Call>(call),
          want_write);
  operation->SetDescriptorOwner(owner_);
  // Not under the lock: the first attempt runs here and takes it.
  TheMultiplexer().Add(GetHandle(), std::move(operation));
}

// The operations bind their step to a shared pointer of the socket, which keeps it alive while
// the operation exists.
// NOLINTBEGIN(modernize-avoid-bind)
void Socket::Connect(Completion&& completion) {
  const Clock::time_point deadline = GetDeadline(Clock::time_point::min());
  StartOperation<true>(std::bind(&Socket::TryConnect, shared_from_this(), std::placeholders::_1),
                       true, deadline, std::move(completion));
}

void Socket::Accept(Completion&& completion) {
  const Clock::time_point deadline = GetDeadline(Clock::time_point::min());
  StartOperation<false>(std::bind(&Socket::TryAccept, shared_from_this(), std::placeholders::_1),
                        false, deadline, std::move(completion));
}

void Socket::Write(const std::shared_ptr<Network::Buffers>& buffers, Completion&& completion,
                   const Clock::time_point& deadline) {
  const Clock::time_point resolved = GetDeadline(deadline);
  StartOperation<true>(
      std::bind(&Socket::TryWrite, shared_from_this(), std::placeholders::_1, buffers), true,
      resolved, std::move(completion));
}

void Socket::Read(const std::shared_ptr<Network::Buffers>& buffers, Completion&& completion,
                  const Clock::time_point& deadline) {
  const Clock::time_point resolved = GetDeadline(deadline);
  StartOperation<false>(
      std::bind(&Socket::TryRead, shared_from_this(), std::placeholders::_1, buffers), false,
      resolved, std::move(completion));
}

void Socket::SendFile(const FileRange& range, Completion&& completion,
                      const Clock::time_point& deadline) {
  const Clock::time_point resolved = GetDeadline(deadline);
  // Made before registering: a range that cannot be mapped throws to the caller.
  auto reader = std::make_shared<FileMemoryMapReader>(range);
  StartOperation<true>(
      std::bind(&Socket::TrySendFile, shared_from_this(), std::placeholders::_1, reader), true,
      resolved, std::move(completion));
}

void Socket::ReadFile(const FileRange& range, Completion&& completion,
                      const Clock::time_point& deadline) {
  const Clock::time_point resolved = GetDeadline(deadline);
  auto writer = std::make_shared<FileMemoryMapWriter>(range);
  StartOperation<false>(
      std::bind(&Socket::TryReadFile, shared_from_this(), std::placeholders::_1, writer), false,
      resolved, std::move(completion));
}

// NOLINTEND(modernize-avoid-bind)

void Socket::ReadAheadWhileIdle(uint64_t bytes, Completion&& completion,
                                const Clock::time_point& deadline) {
  // Also the first attempt, made before the operation takes its slot: a read that holds the
  // slot waiting on the descriptor has marked itself under way, and then nothing is taken.
  auto step = [self = shared_from_this(), bytes](Network::WantedFlag& wanted) {
    return self->TryReadAhead(wanted, bytes);
  };
  auto operation = std::make_shared<Network::ReadAheadOperation<decltype(step)>>(
      std::move(completion), GetDeadline(deadline).time_since_epoch().count(), std::move(step));
  operation->SetDescriptorOwner(owner_);
  TheMultiplexer().Add(GetHandle(), std::move(operation));
}

void Socket::WatchRead(Completion&& completion, const Clock::time_point& deadline) {
  inner_->WatchRead(std::move(completion), deadline);
}

void Socket::WatchWrite(Completion&& completion, const Clock::time_point& deadline) {
  inner_->WatchWrite(std::move(completion), deadline);
}

void Socket::WatchEnd(Completion&& completion) {
  inner_->WatchEnd(std::move(completion));
}

Network::EndPoint Socket::GetPeer() {
  return inner_->GetPeer();
}

int Socket::GetHandle() {
  return inner_->GetHandle();
}

void Socket::SetSendBufferSize(int size) {
  inner_->SetSendBufferSize(size);
}

void Socket::SetReceiveBufferSize(int size) {
  inner_->SetReceiveBufferSize(size);
}

void Socket::Shutdown(const Error& reason) {
  if (!open_.exchange(false)) {
    return;
  }
  // A socket can be shut by a completion that the pool runs after the multiplexer stopped:
  // the stop finished every operation, and no close step can run any more, so only the
  // inner stream's sending side is ended, as a TCP socket's Shutdown does.
  Network::Multiplexer* const multiplexer = Module<Network::Multiplexer>::instance.load();
  if (multiplexer == nullptr) {
    inner_->Shutdown(MakeShutdownError());
    return;
  }
  multiplexer->Cancel(GetHandle(), reason);
  bool skip_close = false;
  {
    ScopedLock<Mutex> guard(&lock_);
    // No close notification in the middle of a handshake: the library refuses to send one
    // then, and a peer that stalled its handshake would only make the close wait for it.
    skip_close = (SSL_get_shutdown(connection_.get()) & SSL_SENT_SHUTDOWN) != 0 ||
                 SSL_in_init(connection_.get()) != 0;
  }
  if (skip_close) {
    inner_->Shutdown(MakeShutdownError());
    return;
  }
  // The completion holds the socket until the close has ended.
  std::shared_ptr<Socket> self = shared_from_this();
  // NOLINTBEGIN(modernize-avoid-bind)
  // A peer that reads nothing (its window full of a response it never takes) would hold the
  // close notification, and the socket with it, for the whole request time-out: the close is
  // a courtesy, so it gets a short wait of its own at most.
  const Clock::time_point deadline =
      std::min(GetDeadline(Clock::time_point::min()), Clock::now() + std::chrono::seconds(1));
  StartOperation<true>(std::bind(&Socket::TryDisconnect, self, std::placeholders::_1), true,
                       deadline, std::bind(&Socket::OnDisconnected, self, std::placeholders::_1));
  // NOLINTEND(modernize-avoid-bind)
}

bool Socket::IsOpen() {
  ScopedLock<Mutex> guard(&lock_);
  return SSL_get_shutdown(connection_.get()) == 0;
}

void Socket::OnDisconnected(const Error& result) const {
  // Runs on a pool worker: nothing may escape.
  const Error shutdown_error =
      InvokeCatchingError([this] { inner_->Shutdown(MakeShutdownError()); });
  if (result.GetCode() != 0) {
    result.ReportUnhandled();
  }
  if (shutdown_error.GetCode() != 0) {
    shutdown_error.ReportUnhandled();
  }
}

bool Socket::HandleResult(int result, bool& want_write, Error& base) {
  return Ssl::HandleResult(connection_.get(), result, want_write, base);
}

int Socket::ReadSome(void* data, uint64_t size) {
  if (io_) {
    return io_->Read(connection_.get(), data, ClampToInt(size));
  }
  return SSL_read(connection_.get(), data, ClampToInt(size));
}

int Socket::WriteSome(const void* data, uint64_t size) {
  // What goes out may draw more from the peer (the next requests of a pipelining client):
  // the next read asks the descriptor first again.
  drained_ = false;
  if (io_) {
    return io_->Write(connection_.get(), data, ClampToInt(size));
  }
  return SSL_write(connection_.get(), data, ClampToInt(size));
}

bool Socket::HandleIoResult(int result, bool& want_write, Error& base) {
  if (io_) {
    const int classification = io_->Classify(connection_.get(), result);
    return Ssl::HandleResult(connection_.get(), result, classification, want_write, base);
  }
  return HandleResult(result, want_write, base);
}

bool Socket::TryConnect(bool& want_write) {
  ScopedLock<Mutex> guard(&lock_);
  const int result = SSL_connect(connection_.get());
  if (result == 1) {
    CheckConnectedPeer(connection_.get());
    return true;
  }
  Error base = KESTROVA_ERROR(0x9800C8, "SSL_connect");
  return HandleResult(result, want_write, base);
}

bool Socket::TryAccept(bool& want_write) {
  ScopedLock<Mutex> guard(&lock_);
  if (!hello_arrived_) {
    if (!PeerHasSent()) {
      want_write = false;
      return false;
    }
    hello_arrived_ = true;
  }
  const int result = SSL_accept(connection_.get());
  if (result == 1) {
    CheckAcceptedPeer(connection_.get(), user_data_);
    return true;
  }
  Error base = KESTROVA_ERROR(0x9800C8, "SSL_accept");
  return HandleResult(result, want_write, base);
}

bool Socket::PeerHasSent() {
  unsigned char byte = 0;
  const ssize_t peeked = ::recv(inner_->GetHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes, the peer's close or a failure: the library's step reads and reports it.
  return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool Socket::TryDisconnect(bool& want_write) {
  ScopedLock<Mutex> guard(&lock_);
  const int result = SSL_shutdown(connection_.get());
  if (result >= 0) {
    return true;
  }
  Error base = KESTROVA_ERROR(0x9800C8, "SSL_shutdown");
  return HandleResult(result, want_write, base);
}

bool Socket::WaitOrFail(int result, bool& want_write) {
  Error base = KESTROVA_ERROR(0x9800C8, "SSL_read");
  const bool finished = HandleIoResult(result, want_write, base);
  if (!finished) {
    // The wait stands for the short read too (the library asked for more than it got): the
    // attempt after it reads.
    drained_ = false;
    ReleaseEmptyAhead();
  }
  return finished;
}

void Socket::ReleaseEmptyAhead() {
  if (ahead_begin_ == ahead_end_) {
    // The burst has ended and the read waits for the peer: an idle connection keeps no
    // buffer of its own. The next burst reads into the thread's scratch again and makes one
    // only if something is left over.
    ahead_.reset();
    ahead_capacity_ = 0;
    ahead_begin_ = 0;
    ahead_end_ = 0;
  }
}

void Socket::KeepAhead(const unsigned char* bytes, uint64_t size) {
  // Sized to what is left, not to a whole record: the rest of one request is a small block
  // that the allocator hands out from its per-thread cache, where a record-sized block takes
  // its general path (which first sorts every cached small block) once per request.
  if (ahead_capacity_ < size) {
    ahead_ = std::make_unique_for_overwrite<unsigned char[]>(size);
    ahead_capacity_ = size;
  }
  std::memcpy(ahead_.get(), bytes, size);
  ahead_begin_ = 0;
  ahead_end_ = size;
}

bool Socket::BurstEnded() {
  // Asking the descriptor again would only return "try again": the read waits for
  // readability at once. A peer that waits for answers (one request at a time) has had no
  // reason to send more, since nothing was written after the short read. Once only: the
  // attempt after the wait reads whatever is there, so a read never waits twice on one
  // short read.
  if (!drained_ || SSL_has_pending(connection_.get()) != 0) {
    return false;
  }
  drained_ = false;
  ReleaseEmptyAhead();
  return true;
}

void Socket::AppendAhead(const unsigned char* bytes, uint64_t size, uint64_t limit) {
  const uint64_t held = ahead_end_ - ahead_begin_;
  if (ahead_capacity_ - ahead_end_ < size) {
    if (ahead_capacity_ - held >= size) {
      std::memmove(ahead_.get(), ahead_.get() + ahead_begin_, held);
    } else {
      // Doubled, up to the read ahead's bound: it fills the buffer a record at a time.
      const uint64_t capacity = std::max(held + size, std::min(2 * ahead_capacity_, limit));
      auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      if (held != 0) {
        std::memcpy(grown.get(), ahead_.get() + ahead_begin_, held);
      }
      ahead_ = std::move(grown);
      ahead_capacity_ = capacity;
    }
    ahead_begin_ = 0;
    ahead_end_ = held;
  }
  std::memcpy(ahead_.get() + ahead_end_, bytes, size);
  ahead_end_ += size;
}

bool Socket::TryReadAhead(Network::WantedFlag& wanted, uint64_t bytes) {
  ScopedLock<Mutex> guard(&lock_);
  if (read_under_way_) {
    // A read has started and may be waiting on the descriptor (about to take this slot, or
    // to find it taken): what comes is its to take, so this operation only watches.
    wanted = Network::WantedFlag::Exception;
    return false;
  }
  while (ahead_end_ - ahead_begin_ < bytes) {
    if (BurstEnded()) {
      wanted = Network::WantedFlag::Read;
      return false;
    }
    ThrowHeldFailure();
    unsigned char* const scratch = t_ahead_scratch;
    const int result =
        ReadSome(scratch, std::min<uint64_t>(kReadAheadBytes, bytes - (ahead_end_ - ahead_begin_)));
    if (result <= 0) {
      // Throws the peer's end or the failure; otherwise waits for what the library asks.
      bool want_write = false;
      Error base = KESTROVA_ERROR(0x9800C8, "SSL_read");
      static_cast<void>(HandleIoResult(result, want_write, base));
      drained_ = false;
      ReleaseEmptyAhead();
      wanted = want_write ? Network::WantedFlag::Write : Network::WantedFlag::Read;
      return false;
    }
    AppendAhead(scratch, static_cast<uint64_t>(result), bytes);
  }
  // Full: the peer's end behind what is held is seen once a read has taken some of it.
  wanted = Network::WantedFlag::Exception;
  return false;
}

void Socket::TakeInWhatArrived() {
  // A pipelining client: its requests behind this record wait their turn, each read a step of
  // the pool behind the work of those before it. Left in the kernel meanwhile, a few KiB cut
  // from larger segments can fill its receive buffer, and the client's end behind them would
  // not come in until the server had read up to it.
  unsigned char* const scratch = t_ahead_scratch;
  while (ahead_end_ - ahead_begin_ < kTakeInBytes) {
    int queued = 0;
    if (::ioctl(inner_->GetHandle(), FIONREAD, &queued) != 0 || queued <= 0) {
      return;
    }
    const uint64_t room = kTakeInBytes - (ahead_end_ - ahead_begin_);
    const int result = ReadSome(scratch, std::min<uint64_t>(kReadAheadBytes, room));
    if (result <= 0) {
      // The read that called this has its bytes: the end or failure met here is the next
      // read's, once it has taken what is held.
      try {
        bool want_write = false;
        Error base = KESTROVA_ERROR(0x9800C8, "SSL_read");
        static_cast<void>(HandleIoResult(result, want_write, base));
      } catch (const Error& error) {
        held_failure_ = error;
      }
      return;
    }
    AppendAhead(scratch, static_cast<uint64_t>(result), kTakeInBytes);
  }
}

void Socket::ThrowHeldFailure() const {
  if (held_failure_) {
    throw *held_failure_;  // NOLINT(misc-throw-by-value-catch-by-reference): kept for every read
  }
}

uint64_t Socket::TakeAhead(Network::Buffers& buffers) {
  uint64_t taken = 0;
  while (ahead_begin_ != ahead_end_ && buffers.Size() != 0) {
    const iovec* chunk = buffers[0];
    const uint64_t size = std::min<uint64_t>(chunk->iov_len, ahead_end_ - ahead_begin_);
    std::memcpy(chunk->iov_base, ahead_.get() + ahead_begin_, size);
    ahead_begin_ += size;
    buffers.Cut(size);
    taken += size;
  }
  return taken;
}

bool Socket::TryRead(bool& want_write, const std::shared_ptr<Network::Buffers>& buffers) {
  ScopedLock<Mutex> guard(&lock_);
  // Set until the read has finished: a read ahead armed meanwhile takes nothing it waits for.
  read_under_way_ = !ReadInto(want_write, *buffers);
  return !read_under_way_;
}

bool Socket::ReadInto(bool& want_write, Network::Buffers& rest) {
  TakeAhead(rest);
  // The cursor never rests on an empty chunk, so an empty read makes no call at all.
  if (rest.Size() == 0) {
    return true;
  }
  uint64_t left = 0;
  for (uint64_t index = 0; index < rest.Size(); ++index) {
    left += rest[index]->iov_len;
  }
  while (rest.Size() != 0) {
    // Here the read-ahead buffer is empty: what it held went into the chunks above.
    if (BurstEnded()) {
      want_write = false;
      return false;
    }
    if (left < kReadAheadBytes) {
      ThrowHeldFailure();
      // The read goes into the thread's scratch; the socket keeps only what is left over,
      // so an idle connection holds no buffer.
      unsigned char* const ahead = t_ahead_scratch;
      const int result = ReadSome(ahead, kReadAheadBytes);
      if (result <= 0) {
        return WaitOrFail(result, want_write);
      }
      const uint64_t size = static_cast<uint64_t>(result);
      uint64_t taken = 0;
      while (taken < size && rest.Size() != 0) {
        const iovec* chunk = rest[0];
        const uint64_t piece = std::min<uint64_t>(chunk->iov_len, size - taken);
        std::memcpy(chunk->iov_base, ahead + taken, piece);
        rest.Cut(piece);
        taken += piece;
      }
      left -= taken;
      if (taken == size) {
        continue;
      }
      KeepAhead(ahead + taken, size - taken);
      TakeInWhatArrived();
      continue;
    }
    ThrowHeldFailure();
    const iovec* chunk = rest[0];
    const int result = ReadSome(chunk->iov_base, chunk->iov_len);
    if (result <= 0) {
      return WaitOrFail(result, want_write);
    }
    rest.Cut(static_cast<uint64_t>(result));
    left -= static_cast<uint64_t>(result);
  }
  return true;
}

bool Socket::TryWrite(bool& want_write, const std::shared_ptr<Network::Buffers>& buffers) {
  ScopedLock<Mutex> guard(&lock_);
  Network::Buffers& rest = *buffers;
  const uint64_t count = rest.Size();
  // Bytes accepted in this attempt; cut from the Buffers only when the attempt ends, since
  // the chunk indexes below count from the front as it was at the start.
  uint64_t written = 0;
  uint64_t index = 0;
  // The next chunk from `from` on that holds bytes; empty chunks change nothing on the wire.
  const auto next_filled = [&rest, count](uint64_t from) {
    while (from < count && rest[from]->iov_len == 0) {
      ++from;
    }
    return from;
  };
  alignas(16) unsigned char gather[kGatherBytes];
  for (index = next_filled(index); index < count; index = next_filled(index)) {
    uint64_t gathered = 0;
    while (index < count) {
      const iovec* chunk = rest[index];
      if (chunk->iov_len > kGatherBytes - gathered) {
        break;
      }
      if (gathered == 0) {
        // A chunk starts a gathered piece only when the next one fits behind it; otherwise
        // it is written from the caller's memory, with no copy.
        const uint64_t next = next_filled(index + 1);
        if (next >= count || rest[next]->iov_len > kGatherBytes - chunk->iov_len) {
          break;
        }
      }
      if (chunk->iov_len != 0) {
        std::memcpy(gather + gathered, chunk->iov_base, chunk->iov_len);
        gathered += chunk->iov_len;
      }
      ++index;
    }
    const unsigned char* piece = gather;
    uint64_t left = gathered;
    if (gathered == 0) {
      piece = static_cast<const unsigned char*>(rest[index]->iov_base);
      left = rest[index]->iov_len;
      ++index;
    }
    while (left != 0) {
      const int result = WriteSome(piece, left);
      if (result <= 0) {
        if (written != 0) {
          rest.Cut(written);
        }
        Error base = KESTROVA_ERROR(0x9800C8, "SSL_write");
        return HandleIoResult(result, want_write, base);
      }
      const auto accepted = static_cast<uint64_t>(result);
      piece += accepted;
      left -= accepted;
      written += accepted;
    }
  }
  if (written != 0) {
    rest.Cut(written);
  }
  return true;
}

bool Socket::TrySendFile(bool& want_write, const std::shared_ptr<FileMemoryMapReader>& reader) {
  ScopedLock<Mutex> guard(&lock_);
  while (!reader->IsFinished()) {
    const ConstBuffer window = reader->GetBuffer();
    const int result = WriteSome(window.Data(), window.Size());
    if (result <= 0) {
      Error base = KESTROVA_ERROR(0x9800C8, "SSL_write");
      return HandleIoResult(result, want_write, base);
    }
    reader->Advance(static_cast<uint64_t>(result));
  }
  return true;
}

bool Socket::TryReadFile(bool& want_write, const std::shared_ptr<FileMemoryMapWriter>& writer) {
  ScopedLock<Mutex> guard(&lock_);
  read_under_way_ = !ReadFileInto(want_write, writer);
  return !read_under_way_;
}

bool Socket::ReadFileInto(bool& want_write, const std::shared_ptr<FileMemoryMapWriter>& writer) {
  // Plaintext read ahead comes first; the rest of the range is read straight into the file.
  while (ahead_begin_ != ahead_end_ && !writer->IsFinished()) {
    const MutableBuffer window = writer->GetBuffer();
    const uint64_t size = std::min<uint64_t>(window.Size(), ahead_end_ - ahead_begin_);
    std::memcpy(window.Data(), ahead_.get() + ahead_begin_, size);
    ahead_begin_ += size;
    writer->Advance(size);
  }
  while (!writer->IsFinished()) {
    ThrowHeldFailure();
    const MutableBuffer window = writer->GetBuffer();
    const int result = ReadSome(window.Data(), window.Size());
    if (result <= 0) {
      return WaitOrFail(result, want_write);
    }
    writer->Advance(static_cast<uint64_t>(result));
  }
  return true;
}

}  // namespace Kestrova::Ssl
