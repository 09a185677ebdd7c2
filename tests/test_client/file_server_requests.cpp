/*
 * Speaks the file server's requests over a Client, in two styles. Short requests pair a body
 * builder with an answer shape and a decoder, and go out through Client::Call, which blocks, or
 * Client::Send, whose answer is collected later. Long requests start with StartLongRequest and
 * then read and write the connection directly, step by step, so the order of the reads must follow
 * the exchange exactly. The append stream goes further and splits the connection between the
 * caller's thread, which sends, and a reader thread, which collects answers under a mutex.
 * Throughout, nullopt means that no usable answer came, while a server's refusal is a normal
 * result with a non-zero code.
 */
#include "test_client/file_server_requests.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace Kestrova::TestClient {
namespace {

// A blocking request: its code, and its value decoded only when the code is 0. A body that
// the shape read but the decoder refuses cannot happen unless the two disagree; it is then a
// failed call rather than a success without a value.
template <typename T>
std::optional<Answer<T>> CallAndDecode(
    Client& client, uint64_t type_id, const std::string& body, const Shape& shape,
    const std::function<std::optional<T>(const std::string&)>& decode) {
  const std::optional<Response> response = client.Call(type_id, body, shape);
  if (!response) {
    return std::nullopt;
  }
  Answer<T> answer;
  answer.code = response->code;
  // With a non-zero code the answer goes back with an empty value and the body is not decoded, so
  // callers test the code before they use the value.
  if (answer.code == 0) {
    answer.value = decode(response->body);
    if (!answer.value) {
      return std::nullopt;
    }
  }
  return answer;
}

}  // namespace

// The order of the calls is the wire order. Token "ab", version text "1" and one data byte give 6
// + 5 + 12 + 5 = 28 bytes, since each string and the byte vector carry a 4-byte count.
std::string HandshakeBody(const HandshakeRequest& request) {
  return Writer()
      .String(request.token)
      .String(request.version_text)
      .U32(request.version1)
      .U32(request.version2)
      .U32(request.version3)
      .ByteVector(request.data)
      .Bytes();
}

std::string FileNameBody(const std::string& path, const std::string& sub) {
  return Writer().String(path).String(sub).Bytes();
}

// Offset and size are both u64, so swapping them compiles and still gives a block of the right
// length, with the wrong meaning.
std::string ReadFileParameters(const std::string& path, const std::string& sub, uint64_t offset,
                               uint64_t size) {
  return Writer().String(path).String(sub).U64(offset).U64(size).Bytes();
}

// Produces the same bytes as UnlockFileBody and DeleteFileBody; the type id sent with them is what
// tells the requests apart.
std::string FileLockParameters(const std::string& path, const std::string& sub, uint64_t lock) {
  return Writer().String(path).String(sub).U64(lock).Bytes();
}

// Takes its arguments in wire order, sub before path, the reverse of the other builders. Both are
// strings, so the compiler does not notice a swapped call.
std::string AppendFileParameters(const std::string& sub, const std::string& path, uint64_t lock,
                                 uint8_t pad) {
  return Writer().String(sub).String(path).U64(lock).U8(pad).Bytes();
}

bool StartLongRequest(Client& client, uint64_t type_id, const std::string& parameters) {
  // A long request's answer has no invoke id to match it by. With a short answer still due, the
  // next ReadU32 would take that answer's first bytes for the long request's code.
  if (client.Pending() != 0) {
    return client.Reject("short requests are in flight; their answers come first");
  }
  return client.SendRaw(LongRequestStart(type_id, parameters));
}

std::optional<ReadFileAnswer> ReceiveReadFile(Client& client, const SampleFunction& on_sample) {
  ReadFileAnswer answer;
  const std::optional<uint32_t> code = client.ReadU32();
  if (!code) {
    return std::nullopt;
  }
  answer.code = *code;
  // After a refusal the server sends nothing more for this request, so reading on for a sample
  // size would wait for bytes that do not come. final_code stays empty.
  if (answer.code != 0) {
    return answer;
  }
  const std::optional<uint32_t> sample_size = client.ReadU32();
  if (!sample_size) {
    return std::nullopt;
  }
  answer.sample_size = *sample_size;
  for (;;) {
    std::optional<Sample> sample = client.ReceiveSample();
    if (!sample) {
      return std::nullopt;
    }
    // The announced size is an upper limit for every sample, not just the last: with 4096
    // announced, 4096 or 10 bytes pass and 4097 fails the read.
    if (sample->size > answer.sample_size) {
      client.Reject("a sample of " + std::to_string(sample->size) + " bytes, " +
                    std::to_string(answer.sample_size) + " announced");
      return std::nullopt;
    }
    if (sample->zero) {
      client.Reject("a sample sent as zeros without its payload");
      return std::nullopt;
    }
    // Taken before the callback runs, because on_sample gets a mutable Sample and could change the
    // flag that ends this loop.
    const bool last = sample->flag;
    if (on_sample) {
      if (!on_sample(*sample)) {
        client.Reject("the sample function stopped the read");
        return std::nullopt;
      }
      // The callback may have moved the payload out, which leaves the string in an unspecified
      // state. Clearing it makes it surely empty, while the sample's other fields are still
      // recorded.
      sample->payload.clear();
    } else {
      // The payload also stays in its sample, so without a callback the bytes are held twice; pass
      // on_sample for large reads.
      answer.data += sample->payload;
    }
    answer.samples.push_back(std::move(*sample));
    if (last) {
      break;
    }
  }
  // The final code follows the flagged sample directly. A non-zero one is still returned as an
  // answer, so a caller has to check both code and final_code to know that the read succeeded.
  answer.final_code = client.ReadU32();
  if (!answer.final_code) {
    return std::nullopt;
  }
  return answer;
}

std::optional<ReadFileAnswer> ReadFile(Client& client, const std::string& path,
                                       const std::string& sub, uint64_t offset, uint64_t size,
                                       const SampleFunction& on_sample) {
  if (!StartLongRequest(client, kReadFileRequestId, ReadFileParameters(path, sub, offset, size))) {
    return std::nullopt;
  }
  return ReceiveReadFile(client, on_sample);
}

std::string PrefixBody(const std::string& prefix) {
  return Writer().String(prefix).Bytes();
}

// Nothing in the reply tells which of the two layouts it has, so `replace` must match the request
// that was started.
std::optional<WriteFileStart> ReceiveWriteFileStart(Client& client, bool replace) {
  WriteFileStart start;
  const std::optional<uint32_t> code = client.ReadU32();
  if (!code) {
    return std::nullopt;
  }
  start.code = *code;
  if (start.code != 0) {
    return start;
  }
  // 12 is u32 + u64, and 24 is two u32 + two u64. Asking for 24 after a ReplaceFile would wait for
  // 12 bytes the server does not send at this step.
  const std::optional<std::string> rest = client.ReadBytes(replace ? 12 : 24);
  if (!rest) {
    return std::nullopt;
  }
  Reader reader(*rest);
  // && evaluates left to right, so the fields are read in wire order and the first failure stops
  // the rest. For a replace, sample_size2 and start_offset keep their 0.
  const bool read = replace ? reader.U32(&start.sample_size) && reader.U64(&start.quota_left)
                            : reader.U32(&start.sample_size) && reader.U32(&start.sample_size2) &&
                                  reader.U64(&start.start_offset) && reader.U64(&start.quota_left);
  if (!read) {
    client.Reject("the initial answer is short");
    return std::nullopt;
  }
  return start;
}

namespace {

// Shared by CreateFile and ReplaceFile. type_id and replace must name the same request, since one
// selects what the server does and the other how its initial answer is read.
std::optional<WriteFileAnswer> WriteFile(Client& client, uint64_t type_id, bool replace,
                                         const std::string& path, const std::string& sub,
                                         uint64_t lock, const std::string& data,
                                         uint32_t sample_size) {
  if (!StartLongRequest(client, type_id, FileLockParameters(path, sub, lock))) {
    return std::nullopt;
  }
  WriteFileAnswer answer;
  const std::optional<WriteFileStart> start = ReceiveWriteFileStart(client, replace);
  if (!start) {
    return std::nullopt;
  }
  answer.start = *start;
  // A refused write ends here: no sample may be sent, and final_code stays empty.
  if (start->code != 0) {
    return answer;
  }
  // The caller can lower the server's limit but not raise it. With 4096 announced, a sample_size
  // of 1000 gives 1000, while 8192 and 0 both give 4096.
  const std::size_t step =
      sample_size == 0 || sample_size > start->sample_size ? start->sample_size : sample_size;
  // A step of 0 would never advance position, and the loop below would send empty frames without
  // end for any non-empty data.
  if (step == 0) {
    client.Reject("the server announced samples of 0 bytes");
    return std::nullopt;
  }
  std::size_t position = 0;
  bool sent = true;
  // The body runs at least once, so empty data still sends its one flagged frame. Ten bytes in
  // steps of 4 go as 4, 4 and 2, the third flagged; eight bytes go as 4 and 4, with no empty frame
  // after them.
  do {
    // position never exceeds data.size(), so the unsigned subtraction cannot wrap.
    const std::size_t size = std::min(step, data.size() - position);
    const bool last = position + size == data.size();
    // A server that gave up on the stream has sent its code: a failed write still reads it.
    sent = client.SendRaw(SampleFrame(data.substr(position, size), last));
    position += size;
  } while (sent && position < data.size());
  // `sent` is not reported to the caller. A broken send shows up either as the code the server
  // left behind or, when none can be read, as nullopt.
  answer.final_code = client.ReadU32();
  if (!answer.final_code) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace

std::optional<WriteFileAnswer> CreateFile(Client& client, const std::string& path,
                                          const std::string& sub, uint64_t lock,
                                          const std::string& data, uint32_t sample_size) {
  return WriteFile(client, kCreateFileRequestId, false, path, sub, lock, data, sample_size);
}

std::optional<WriteFileAnswer> ReplaceFile(Client& client, const std::string& path,
                                           const std::string& sub, uint64_t lock,
                                           const std::string& data, uint32_t sample_size) {
  return WriteFile(client, kReplaceFileRequestId, true, path, sub, lock, data, sample_size);
}

// Offsets are written in the order given, with no sorting and no removal of duplicates. Three of
// them take 8 + 4 + 24 = 36 bytes after the two strings, and an empty list still writes its count
// of 0.
std::string SparseFileBody(const std::string& path, const std::string& sub, uint64_t lock,
                           const std::vector<uint64_t>& offsets) {
  Writer writer;
  writer.String(path).String(sub).U64(lock).U32(static_cast<uint32_t>(offsets.size()));
  for (const uint64_t offset : offsets) {
    writer.U64(offset);
  }
  return writer.Bytes();
}

std::optional<uint32_t> SparseFile(Client& client, const std::string& path, const std::string& sub,
                                   uint64_t lock, const std::vector<uint64_t>& offsets) {
  // The empty shape says that the answer has no fields after its header. The code is passed on as
  // it is, so 0 and an error code both come back as a value.
  const std::optional<Response> response =
      client.Call(kSparseFileRequestId, SparseFileBody(path, sub, lock, offsets), Shape{});
  if (!response) {
    return std::nullopt;
  }
  return response->code;
}

// Must list the same fields in the same order as DecodeHandshakeAnswer reads them. Change the two
// together, or CallAndDecode turns good answers into failed calls.
Shape HandshakeAnswerShape() {
  return {Field::String,     Field::U32, Field::U32,   Field::U32,
          Field::ByteVector, Field::U16, Field::String};
}

Shape FileSizeAnswerShape() {
  return {Field::U64};
}

Shape FileInfoAnswerShape() {
  return {Field::U64, Field::U64, Field::U64};
}

Shape FileXInfoAnswerShape() {
  return {Field::String};
}

Shape FileInfoListAnswerShape() {
  return {Field::FileInfoList};
}

Shape QuotaAnswerShape() {
  return {Field::U64, Field::U64, Field::U64, Field::U64, Field::U64, Field::U64};
}

// Each read depends on the one before it, and AtEnd comes last to refuse trailing bytes. For a
// 43-byte answer with an empty redirect, 42 bytes fail in the redirect's count and 44 fail at
// AtEnd. A partly filled answer is dropped, not returned. The other decoders follow this pattern.
std::optional<HandshakeAnswer> DecodeHandshakeAnswer(const std::string& body) {
  Reader reader(body);
  HandshakeAnswer answer;
  if (!reader.String(&answer.name) || !reader.U32(&answer.major) || !reader.U32(&answer.minor) ||
      !reader.U32(&answer.build) || !reader.ByteVector(&answer.features) ||
      !reader.U16(&answer.redirect_format) || !reader.String(&answer.redirect) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return answer;
}

// Accepts exactly 8 bytes. DecodeLockFileAnswer relies on it too, so a change to the file size
// layout would also change how lock ids are read.
std::optional<uint64_t> DecodeFileSizeAnswer(const std::string& body) {
  Reader reader(body);
  uint64_t size = 0;
  if (!reader.U64(&size) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return size;
}

std::optional<FileInfoAnswer> DecodeFileInfoAnswer(const std::string& body) {
  Reader reader(body);
  FileInfoAnswer answer;
  if (!reader.U64(&answer.time_ms) || !reader.U64(&answer.size) ||
      !reader.U64(&answer.second_size) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return answer;
}

std::optional<std::string> DecodeFileXInfoAnswer(const std::string& body) {
  Reader reader(body);
  std::string text;
  if (!reader.String(&text) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return text;
}

// Entries have no fixed length, so only reading them in turn finds where each begins. Two entries
// named "a" and "bc" take 4 + 29 + 30 = 63 bytes, and a count of 0 with nothing after it is a
// valid empty list.
std::optional<FileInfoList> DecodeFileInfoListAnswer(const std::string& body) {
  Reader reader(body);
  uint32_t count = 0;
  if (!reader.U32(&count)) {
    return std::nullopt;
  }
  FileInfoList list;
  // The count comes from the server and is not used to reserve memory: one that is too large
  // simply fails at the first entry the bytes cannot fill.
  for (uint32_t i = 0; i < count; ++i) {
    std::pair<std::string, FileInfoAnswer> entry;
    if (!reader.String(&entry.first) || !reader.U64(&entry.second.time_ms) ||
        !reader.U64(&entry.second.size) || !reader.U64(&entry.second.second_size)) {
      return std::nullopt;
    }
    list.push_back(std::move(entry));
  }
  // Bytes left over mean that the count was too small for the body, so the whole list is refused
  // rather than cut short.
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  return list;
}

// Six u64, 48 bytes in all. The fields are unsigned, so a -2 on the wire reads as
// 18446744073709551614 in reserved1 and reserved2.
std::optional<QuotaAnswer> DecodeQuotaAnswer(const std::string& body) {
  Reader reader(body);
  QuotaAnswer answer;
  if (!reader.U64(&answer.quota) || !reader.U64(&answer.half_quota) || !reader.U64(&answer.used) ||
      !reader.U64(&answer.reserved1) || !reader.U64(&answer.reserved2) ||
      !reader.U64(&answer.count) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return answer;
}

// The shape is handed over at sending time because the answer is read by a later call. The caller
// keeps the returned invoke id to know which decoder belongs to which answer; the other Send
// functions work the same way.
std::optional<uint64_t> SendHandshake(Client& client, const HandshakeRequest& request) {
  return client.Send(kHandshakeRequestId, HandshakeBody(request), HandshakeAnswerShape());
}

std::optional<uint64_t> SendGetFileSize(Client& client, const std::string& path,
                                        const std::string& sub) {
  return client.Send(kGetFileSizeRequestId, FileNameBody(path, sub), FileSizeAnswerShape());
}

std::optional<uint64_t> SendGetFileInfo(Client& client, const std::string& path,
                                        const std::string& sub) {
  return client.Send(kGetFileInfoRequestId, FileNameBody(path, sub), FileInfoAnswerShape());
}

std::optional<uint64_t> SendGetFileXInfo(Client& client, const std::string& path,
                                         const std::string& sub) {
  return client.Send(kGetFileXInfoRequestId, FileNameBody(path, sub), FileXInfoAnswerShape());
}

std::optional<uint64_t> SendGetFileInfoList(Client& client, const std::string& prefix) {
  return client.Send(kGetFileInfoListRequestId, PrefixBody(prefix), FileInfoListAnswerShape());
}

std::optional<uint64_t> SendGetQuota(Client& client, const std::string& prefix) {
  return client.Send(kGetQuotaRequestId, PrefixBody(prefix), QuotaAnswerShape());
}

std::optional<Answer<HandshakeAnswer>> Handshake(Client& client, const HandshakeRequest& request) {
  // The type argument has to be written out: T cannot be deduced from a plain function passed as a
  // std::function parameter.
  return CallAndDecode<HandshakeAnswer>(client, kHandshakeRequestId, HandshakeBody(request),
                                        HandshakeAnswerShape(), DecodeHandshakeAnswer);
}

std::optional<Answer<uint64_t>> GetFileSize(Client& client, const std::string& path,
                                            const std::string& sub) {
  return CallAndDecode<uint64_t>(client, kGetFileSizeRequestId, FileNameBody(path, sub),
                                 FileSizeAnswerShape(), DecodeFileSizeAnswer);
}

std::optional<Answer<FileInfoAnswer>> GetFileInfo(Client& client, const std::string& path,
                                                  const std::string& sub) {
  return CallAndDecode<FileInfoAnswer>(client, kGetFileInfoRequestId, FileNameBody(path, sub),
                                       FileInfoAnswerShape(), DecodeFileInfoAnswer);
}

std::optional<Answer<std::string>> GetFileXInfo(Client& client, const std::string& path,
                                                const std::string& sub) {
  return CallAndDecode<std::string>(client, kGetFileXInfoRequestId, FileNameBody(path, sub),
                                    FileXInfoAnswerShape(), DecodeFileXInfoAnswer);
}

// The type byte goes out unchecked, so a test can also send values that name no lock type.
std::string LockFileBody(const std::string& path, const std::string& sub, uint64_t lock,
                         uint8_t type) {
  return Writer().String(path).String(sub).U64(lock).U8(type).Bytes();
}

std::string UnlockFileBody(const std::string& path, const std::string& sub, uint64_t lock) {
  return Writer().String(path).String(sub).U64(lock).Bytes();
}

// Lock comes before offset. Both are u64, so a swapped call compiles and would name the offset as
// the lock.
std::string TruncateFileBody(const std::string& path, const std::string& sub, uint64_t lock,
                             uint64_t offset) {
  return Writer().String(path).String(sub).U64(lock).U64(offset).Bytes();
}

// A lock answer is a single u64, the same layout as a file size, hence the shared decoder.
std::optional<uint64_t> DecodeLockFileAnswer(const std::string& body) {
  return DecodeFileSizeAnswer(body);
}

std::optional<Answer<uint64_t>> LockFile(Client& client, const std::string& path,
                                         const std::string& sub, uint64_t lock, uint8_t type) {
  // When the code is not 0 there is no lock id, and value is empty rather than 0.
  return CallAndDecode<uint64_t>(client, kLockFileRequestId, LockFileBody(path, sub, lock, type),
                                 {Field::U64}, DecodeLockFileAnswer);
}

std::optional<uint32_t> UnlockFile(Client& client, const std::string& path, const std::string& sub,
                                   uint64_t lock) {
  // Only a missing response gives nullopt. A refusal to unlock comes back as its non-zero code, so
  // a caller must not take a present value for success.
  const std::optional<Response> response =
      client.Call(kUnlockFileRequestId, UnlockFileBody(path, sub, lock), {});
  if (!response) {
    return std::nullopt;
  }
  return response->code;
}

std::optional<uint32_t> TruncateFile(Client& client, const std::string& path,
                                     const std::string& sub, uint64_t lock, uint64_t offset) {
  const std::optional<Response> response =
      client.Call(kTruncateFileRequestId, TruncateFileBody(path, sub, lock, offset), {});
  if (!response) {
    return std::nullopt;
  }
  return response->code;
}

std::optional<Answer<FileInfoList>> GetFileInfoList(Client& client, const std::string& prefix) {
  return CallAndDecode<FileInfoList>(client, kGetFileInfoListRequestId, PrefixBody(prefix),
                                     FileInfoListAnswerShape(), DecodeFileInfoListAnswer);
}

std::optional<Answer<QuotaAnswer>> GetQuota(Client& client, const std::string& prefix) {
  return CallAndDecode<QuotaAnswer>(client, kGetQuotaRequestId, PrefixBody(prefix),
                                    QuotaAnswerShape(), DecodeQuotaAnswer);
}

std::string DeleteFileBody(const std::string& path, const std::string& sub, uint64_t lock) {
  return Writer().String(path).String(sub).U64(lock).Bytes();
}

// Both paths come first, then both subs, the same grouping as in SwapFilesBody. CloneFileBody
// instead keeps each path next to its own sub. All four are strings, so only the order here keeps
// them apart.
std::string RenameFileBody(const std::string& source, const std::string& destination,
                           const std::string& source_sub, const std::string& destination_sub,
                           uint64_t lock) {
  return Writer()
      .String(source)
      .String(destination)
      .String(source_sub)
      .String(destination_sub)
      .U64(lock)
      .Bytes();
}

// Fields are packed without padding: after the two strings come 1 + 8 + 1 = 10 bytes. Flags
// combine as bits, so create with truncate is 0x01 | 0x02 = 0x03.
std::string ExtendedOpenBody(const ExtendedOpenRequest& request) {
  return Writer()
      .String(request.path)
      .String(request.sub)
      .U8(request.flags)
      .U64(request.lock)
      .U8(request.lock_type)
      .Bytes();
}

// The lock id followed by the three fields of a GetFileInfo answer, 32 bytes in all.
Shape ExtendedOpenAnswerShape() {
  return {Field::U64, Field::U64, Field::U64, Field::U64};
}

std::optional<ExtendedOpenAnswer> DecodeExtendedOpenAnswer(const std::string& body) {
  Reader reader(body);
  ExtendedOpenAnswer answer;
  if (!reader.U64(&answer.lock) || !reader.U64(&answer.time_ms) || !reader.U64(&answer.size) ||
      !reader.U64(&answer.second_size) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return answer;
}

std::optional<uint64_t> SendDeleteFile(Client& client, const std::string& path,
                                       const std::string& sub, uint64_t lock) {
  return client.Send(kDeleteFileRequestId, DeleteFileBody(path, sub, lock), {});
}

std::optional<uint64_t> SendRenameFile(Client& client, const std::string& source,
                                       const std::string& destination,
                                       const std::string& source_sub,
                                       const std::string& destination_sub, uint64_t lock) {
  return client.Send(kRenameFileRequestId,
                     RenameFileBody(source, destination, source_sub, destination_sub, lock), {});
}

std::optional<uint64_t> SendExtendedOpen(Client& client, const ExtendedOpenRequest& request) {
  return client.Send(kExtendedOpenCreateRequestId, ExtendedOpenBody(request),
                     ExtendedOpenAnswerShape());
}

std::optional<uint32_t> DeleteFile(Client& client, const std::string& path, const std::string& sub,
                                   uint64_t lock) {
  const std::optional<Response> response =
      client.Call(kDeleteFileRequestId, DeleteFileBody(path, sub, lock), {});
  // The request has no answer body, so one that arrives means the two sides disagree about the
  // layout; that counts as a failed call even with code 0.
  if (!response || !response->body.empty()) {
    return std::nullopt;
  }
  return response->code;
}

std::optional<uint32_t> RenameFile(Client& client, const std::string& source,
                                   const std::string& destination, const std::string& source_sub,
                                   const std::string& destination_sub, uint64_t lock) {
  const std::optional<Response> response =
      client.Call(kRenameFileRequestId,
                  RenameFileBody(source, destination, source_sub, destination_sub, lock), {});
  if (!response || !response->body.empty()) {
    return std::nullopt;
  }
  return response->code;
}

std::optional<Answer<ExtendedOpenAnswer>> ExtendedOpen(Client& client,
                                                       const ExtendedOpenRequest& request) {
  return CallAndDecode<ExtendedOpenAnswer>(client, kExtendedOpenCreateRequestId,
                                           ExtendedOpenBody(request), ExtendedOpenAnswerShape(),
                                           DecodeExtendedOpenAnswer);
}

// ----- GetAllocationInfo, CloneFile, SwapFiles ------------------------------------------------

std::string AllocationInfoBody(const std::string& path, const std::string& sub, uint64_t offset) {
  return Writer().String(path).String(sub).U64(offset).Bytes();
}

Shape AllocationInfoAnswerShape() {
  return {Field::U32, Field::U32, Field::VectorU32};
}

// The vector brings its own count, so a body without entries is 4 + 4 + 4 = 12 bytes and one with
// three entries is 24.
std::optional<AllocationInfoAnswer> DecodeAllocationInfoAnswer(const std::string& body) {
  Reader reader(body);
  AllocationInfoAnswer answer;
  if (!reader.U32(&answer.first) || !reader.U32(&answer.second) ||
      !reader.VectorU32(&answer.entries) || !reader.AtEnd()) {
    return std::nullopt;
  }
  return answer;
}

std::optional<uint64_t> SendGetAllocationInfo(Client& client, const std::string& path,
                                              const std::string& sub, uint64_t offset) {
  return client.Send(kGetAllocationInfoRequestId, AllocationInfoBody(path, sub, offset),
                     AllocationInfoAnswerShape());
}

std::optional<Answer<AllocationInfoAnswer>> GetAllocationInfo(Client& client,
                                                              const std::string& path,
                                                              const std::string& sub,
                                                              uint64_t offset) {
  return CallAndDecode<AllocationInfoAnswer>(
      client, kGetAllocationInfoRequestId, AllocationInfoBody(path, sub, offset),
      AllocationInfoAnswerShape(), DecodeAllocationInfoAnswer);
}

// Only the source has a lock on the wire; the destination is named by path and sub alone, which is
// why it is not passed as a LockedName.
std::string CloneFileBody(const LockedName& source, const std::string& destination_path,
                          const std::string& destination_sub) {
  return Writer()
      .String(source.path)
      .String(source.sub)
      .String(destination_path)
      .String(destination_sub)
      .U64(source.lock)
      .Bytes();
}

// Fields of the two files alternate: paths, subs, then locks. Writing all of `first` before
// `second` would give a body of the same length with its fields misplaced.
std::string SwapFilesBody(const LockedName& first, const LockedName& second) {
  return Writer()
      .String(first.path)
      .String(second.path)
      .String(first.sub)
      .String(second.sub)
      .U64(first.lock)
      .U64(second.lock)
      .Bytes();
}

std::optional<uint64_t> SendCloneFile(Client& client, const LockedName& source,
                                      const std::string& destination_path,
                                      const std::string& destination_sub) {
  return client.Send(kCloneFileRequestId, CloneFileBody(source, destination_path, destination_sub),
                     {});
}

std::optional<uint64_t> SendSwapFiles(Client& client, const LockedName& first,
                                      const LockedName& second) {
  return client.Send(kSwapFilesRequestId, SwapFilesBody(first, second), {});
}

namespace {

// Applies DeleteFile's rule to any request without an answer body. The response may be a
// temporary, as its code is copied out before the call ends.
std::optional<uint32_t> CodeOnly(const std::optional<Response>& response) {
  if (!response || !response->body.empty()) {
    return std::nullopt;
  }
  return response->code;
}

}  // namespace

std::optional<uint32_t> CloneFile(Client& client, const LockedName& source,
                                  const std::string& destination_path,
                                  const std::string& destination_sub) {
  return CodeOnly(client.Call(kCloneFileRequestId,
                              CloneFileBody(source, destination_path, destination_sub), {}));
}

std::optional<uint32_t> SwapFiles(Client& client, const LockedName& first,
                                  const LockedName& second) {
  return CodeOnly(client.Call(kSwapFilesRequestId, SwapFilesBody(first, second), {}));
}

// Raw adds no count of its own, so the u32 written before it is the only length. "abc" with type 0
// becomes 8 bytes: 0, then 3 0 0 0, then the text. The type is not checked, which lets tests send
// unknown ones.
std::string AppendMessage(uint8_t type, const std::string& payload) {
  return Writer().U8(type).U32(static_cast<uint32_t>(payload.size())).Raw(payload).Bytes();
}

std::string AppendDataMessage(const std::string& data) {
  return AppendMessage(0, data);
}

// Even without a payload the length is sent: the message is 5 bytes, 1 followed by four zeros.
std::string AppendFlushMessage() {
  return AppendMessage(1, "");
}

std::string AppendFastFlushMessage() {
  return AppendMessage(2, "");
}

std::optional<AppendStart> BeginAppendFile(Client& client, const std::string& sub,
                                           const std::string& path, uint64_t lock, uint8_t pad) {
  if (!StartLongRequest(client, kAppendFileRequestId, AppendFileParameters(sub, path, lock, pad))) {
    return std::nullopt;
  }
  // Read on its own because a refusal is just these 4 bytes; asking for all 20 at once would wait
  // for 16 that do not come.
  const std::optional<uint32_t> code = client.ReadU32();
  if (!code) {
    return std::nullopt;
  }
  AppendStart start;
  start.code = *code;
  if (*code != 0) {
    return start;
  }
  // Two u64, the pad value and then the start offset. From here on the connection carries
  // container messages, and the client can be handed to an AppendStream.
  const std::optional<std::string> rest = client.ReadBytes(16);
  if (!rest) {
    return std::nullopt;
  }
  Reader reader(*rest);
  reader.U64(&start.pad_value);
  reader.U64(&start.start_offset);
  return start;
}

// Keeps a reference, so the client must outlive the stream. ShareIo comes before the thread
// starts, because from then on one thread sends while the other receives on the same client.
AppendStream::AppendStream(Client& client) : client_(client) {
  client_.ShareIo();
  reader_ = std::thread([this] { ReadAnswers(); });
}

// The reader may be blocked in ReceiveMessage, so the socket is shut down first to wake it; join
// alone could wait for as long as the server keeps the connection open. The join is required, as
// destroying a running std::thread terminates the program. The client's connection is not usable
// afterwards.
AppendStream::~AppendStream() {
  client_.ShutdownSocket();
  reader_.join();
}

bool AppendStream::Send(const std::string& bytes) {
  return client_.SendRaw(bytes);
}

// Runs on reader_ and is the only writer of answers_, ended_ and end_reason_. It stops at the
// first failed receive or malformed answer, and nothing is added to answers_ after that.
void AppendStream::ReadAnswers() {
  for (;;) {
    // The blocking receive is done without the mutex; holding it here would stall waiters and
    // Answers() until the next message.
    const std::optional<Message> message = client_.ReceiveMessage();
    AppendAnswer answer;
    bool good = false;
    if (message) {
      Reader reader(message->payload);
      answer.type = message->type;
      // Type and length must agree: 8 bytes for type 1, 4 for type 0. Anything else ends the
      // reader. An error answer does not end it by itself: it is stored like the others, and the
      // loop goes on until the connection closes.
      if (message->type == 1 && message->payload.size() == 8) {
        good = reader.U64(&answer.value);
      } else if (message->type == 0 && message->payload.size() == 4) {
        uint32_t code = 0;
        good = reader.U32(&code);
        answer.value = code;
      }
    }
    // Taken once the answer is fully parsed, and held while the state changes, so a waiter cannot
    // miss the change between its check and its sleep.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!good) {
      ended_ = true;
      // The client's own error text is not read here: the sending thread may be setting it.
      end_reason_ = message ? "an answer of type " + std::to_string(message->type) + " and " +
                                  std::to_string(message->payload.size()) + " bytes"
                            : "the connection ended";
      changed_.notify_all();
      return;
    }
    answers_.push_back(answer);
    changed_.notify_all();
  }
}

// `done` runs with mutex_ held, so it must not call Answers() or EndReason(), which lock the same
// non-recursive mutex. It is tested before the first sleep, so a condition that already holds
// returns at once, even with a timeout of 0.
bool AppendStream::WaitUntil(
    const std::function<bool(const std::vector<AppendAnswer>&, bool ended)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(answers_, ended_); });
}

bool AppendStream::WaitForOffset(uint64_t offset, std::chrono::milliseconds timeout) {
  bool reached = false;
  // The result is ignored because the wait also succeeds on an error or the end; `reached` tells
  // whether the offset came. For offset 100, values 40 and 120 give true, while 40 and then an
  // error give false. An error after 120 still gives true, as answers are scanned in order of
  // arrival.
  WaitUntil(
      [&](const std::vector<AppendAnswer>& answers, bool ended) {
        for (const AppendAnswer& answer : answers) {
          if (answer.type == 1 && answer.value >= offset) {
            reached = true;
          }
          if (answer.type == 0) {
            return true;
          }
        }
        return reached || ended;
      },
      timeout);
  return reached;
}

// Waits for the reader to stop, not for an error answer: after a type 0 answer it goes on waiting
// until the connection closes.
bool AppendStream::WaitForEnd(std::chrono::milliseconds timeout) {
  return WaitUntil([](const std::vector<AppendAnswer>& /*answers*/, bool ended) { return ended; },
                   timeout);
}

// Returns a copy, since the reader may append, and so reallocate the vector, as soon as the lock
// is released.
std::vector<AppendAnswer> AppendStream::Answers() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

// Empty until the reader has ended, so call WaitForEnd first when the reason matters.
std::string AppendStream::EndReason() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return end_reason_;
}

}  // namespace Kestrova::TestClient
