#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "common/exception.h"
#include "connection_manager/long_request_handler.h"
#include "connection_manager/serialization.h"
#include "gateway/file_name.h"
#include "network/async_stream.h"

// The long requests of the file server: each keeps its connection from its type id to its
// final code. After the id the client sends the request's parameters as one block (no header,
// no invoke id, no length of the whole block), its fields in the order below (integers
// little-endian, a string a u32 byte count and the bytes, a bool one byte):
//
// | request     | id                 | parameter block                                        |
// |-------------|--------------------|--------------------------------------------------------|
// | AppendFile  | 0x0d8e9ea8488a4549 | sub: string, path: string, lock: u64, pad: bool        |
// | CreateFile  | 0xb39be649352837a0 | path: string, sub: string, lock: u64                   |
// | ReplaceFile | 0x3f77f91a127042a4 | path: string, sub: string, lock: u64                   |
// | ReadFile    | 0xcd4348aa14506957 | path: string, sub: string, offset: u64, size: u64      |
//
// (the append request names sub before path). CreateFile and ReplaceFile blocks are alike;
// only the id tells them apart. Nothing here checks a field: the command decides.
//
// The server then answers with an initial block, data samples or messages stream in one
// direction, and one final u32 code ends the request (each command says how).
namespace Kestrova {

namespace FesRequests {

inline constexpr uint64_t kAppendFileRequestId = 0x0d8e9ea8488a4549;
inline constexpr uint64_t kCreateFileRequestId = 0xb39be649352837a0;
inline constexpr uint64_t kReplaceFileRequestId = 0x3f77f91a127042a4;
inline constexpr uint64_t kReadFileRequestId = 0xcd4348aa14506957;

// (path, sub, offset, size).
using ReadFileParams = std::tuple<std::string, std::string, unsigned long, unsigned long>;
// (path, sub, lock): the create and the replace request.
using FileLockParams = std::tuple<std::string, std::string, unsigned long>;
// (sub, path, lock, pad).
using AppendFileParams = std::tuple<std::string, std::string, unsigned long, bool>;

// The traits of the long requests: an id and the parameter tuple, in wire order.
template <uint64_t Id, class ParamsTuple>
struct LongRequestTraits {
  static constexpr uint64_t kRequestId = Id;
  using Params = ParamsTuple;
};

struct ReadFile : LongRequestTraits<kReadFileRequestId, ReadFileParams> {};

struct CreateFile : LongRequestTraits<kCreateFileRequestId, FileLockParams> {};

struct ReplaceFile : LongRequestTraits<kReplaceFileRequestId, FileLockParams> {};

struct AppendFile : LongRequestTraits<kAppendFileRequestId, AppendFileParams> {
  // The container messages of the append stream (gateway/append_file.h says what they mean).
  struct MsgTraits {
    // From the client: data, flush, fast flush.
    using RequestSet =
        IndexedTypeSet<IndexedType<0, DataSample>, IndexedType<1, Void>, IndexedType<2, Void>>;
    // From the server: the error that ends the stream, an offset; 255 is reserved, never sent.
    using ResponseSet = IndexedTypeSet<IndexedType<0, Error>, IndexedType<1, unsigned long>,
                                       IndexedType<255, StubIndicator>>;
  };
};

// The file a long command works on. Each command uses the fields it needs: the read command
// name, offset and size; the create and append commands name, lock and size quota.
struct FileInfo {
  // The client's path, then the plug-in path.
  std::string name;
  // The file `name` resolved to: what the tables and the metadata server are asked with.
  FileName file_name;
  // The client lock the request names; 0 for none.
  uint64_t lock = 0;
  // The next file offset to read or write.
  uint64_t offset = 0;
  // The bytes still to send (read) or the bytes written so far.
  uint64_t size = 0;
  // Bytes the user may write; -1 unlimited, 0 read-only.
  int64_t size_quota = -1;
};

}  // namespace FesRequests

// The handler of one long request of class X (an X of the traits above): receives X's
// parameter block into its own tuple and then calls, once, the start function it was made
// with, passing itself and a pointer to that tuple which shares the handler's ownership (the
// tuple is never copied). The command started there ends the request (RespondFinally).
//
// A block that does not arrive whole (the peer closed, the stream failed, the read deadline
// passed) calls nothing and logs nothing: the released handler shuts the connection down. An
// Error the start function raises is not caught here: it ends the pool task, which reports it,
// and the handler then shuts the connection down the same way.
//
// Made with make_shared only (Create), and owned by shared pointers only: the pending receive,
// then the command. Its steps run one after another on pool workers, so it takes no lock.
template <class X>
class LongRequestHandlerT : public LongRequestHandler {
 public:
  using Params = typename X::Params;
  using StartFunction =
      std::function<void(std::shared_ptr<LongRequestHandler>, std::shared_ptr<Params>)>;

  static constexpr uint64_t kRequestId = X::kRequestId;

  // The acceptor's step: a new handler with `start` (ConnectionManagerImpl's long acceptor then
  // starts it on the connection). The stream is not needed here.
  static std::shared_ptr<LongRequestHandlerT> Create(
      const StartFunction& start, const std::shared_ptr<Network::AsyncStream>& /*stream*/) {
    return std::make_shared<LongRequestHandlerT>(start);
  }

  // The base's start step receives the parameters. It refers to the plain this: the handler's
  // owners keep it alive, the step does not.
  explicit LongRequestHandlerT(StartFunction start)
      : LongRequestHandler([this] { ReceiveParameters(); }), start_(std::move(start)) {}

  LongRequestHandlerT(const LongRequestHandlerT&) = delete;
  LongRequestHandlerT& operator=(const LongRequestHandlerT&) = delete;
  ~LongRequestHandlerT() = default;

  // Reads the block straight into the tuple, in field order.
  void ReceiveParameters() {
    InteractWithClient(Self(), std::tuple<>(), std::tie(params_),
                       [self = Self()](const Error& error) { self->ParametersReceived(error); });
  }

  // The block's completion: on success, the start function, moved out so that it runs once.
  void ParametersReceived(const Error& error) {
    if (error.GetCode() != 0) {
      return;
    }
    ResetPendingCallback();
    StartFunction start = std::move(start_);
    start_ = nullptr;
    std::shared_ptr<LongRequestHandlerT> self = Self();
    std::shared_ptr<Params> params(self, &params_);
    start(std::move(self), std::move(params));
  }

 private:
  // The base is the one enable_shared_from_this of the object.
  std::shared_ptr<LongRequestHandlerT> Self() {
    return std::static_pointer_cast<LongRequestHandlerT>(shared_from_this());
  }

  Params params_{};
  StartFunction start_;
};

}  // namespace Kestrova
