#include "test_client/file_server_requests.h"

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
  if (answer.code == 0) {
    answer.value = decode(response->body);
    if (!answer.value) {
      return std::nullopt;
    }
  }
  return answer;
}

}  // namespace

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

std::string ReadFileParameters(const std::string& path, const std::string& sub, uint64_t offset,
                               uint64_t size) {
  return Writer().String(path).String(sub).U64(offset).U64(size).Bytes();
}

std::string FileLockParameters(const std::string& path, const std::string& sub, uint64_t lock) {
  return Writer().String(path).String(sub).U64(lock).Bytes();
}

std::string AppendFileParameters(const std::string& sub, const std::string& path, uint64_t lock,
                                 uint8_t pad) {
  return Writer().String(sub).String(path).U64(lock).U8(pad).Bytes();
}

bool StartLongRequest(Client& client, uint64_t type_id, const std::string& parameters) {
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
    if (sample->size > answer.sample_size) {
      client.Reject("a sample of " + std::to_string(sample->size) + " bytes, " +
                    std::to_string(answer.sample_size) + " announced");
      return std::nullopt;
    }
    if (sample->zero) {
      client.Reject("a sample sent as zeros without its payload");
      return std::nullopt;
    }
    const bool last = sample->flag;
    if (on_sample) {
      if (!on_sample(*sample)) {
        client.Reject("the sample function stopped the read");
        return std::nullopt;
      }
      sample->payload.clear();
    } else {
      answer.data += sample->payload;
    }
    answer.samples.push_back(std::move(*sample));
    if (last) {
      break;
    }
  }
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

std::optional<Answer<HandshakeAnswer>> Handshake(Client& client, const HandshakeRequest& request) {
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

std::string AppendMessage(uint8_t type, const std::string& payload) {
  return Writer().U8(type).U32(static_cast<uint32_t>(payload.size())).Raw(payload).Bytes();
}

std::string AppendDataMessage(const std::string& data) {
  return AppendMessage(0, data);
}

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
  const std::optional<uint32_t> code = client.ReadU32();
  if (!code) {
    return std::nullopt;
  }
  AppendStart start;
  start.code = *code;
  if (*code != 0) {
    return start;
  }
  const std::optional<std::string> rest = client.ReadBytes(16);
  if (!rest) {
    return std::nullopt;
  }
  Reader reader(*rest);
  reader.U64(&start.pad_value);
  reader.U64(&start.start_offset);
  return start;
}

AppendStream::AppendStream(Client& client) : client_(client) {
  client_.ShareIo();
  reader_ = std::thread([this] { ReadAnswers(); });
}

AppendStream::~AppendStream() {
  client_.ShutdownSocket();
  reader_.join();
}

bool AppendStream::Send(const std::string& bytes) {
  return client_.SendRaw(bytes);
}

void AppendStream::ReadAnswers() {
  for (;;) {
    const std::optional<Message> message = client_.ReceiveMessage();
    AppendAnswer answer;
    bool good = false;
    if (message) {
      Reader reader(message->payload);
      answer.type = message->type;
      if (message->type == 1 && message->payload.size() == 8) {
        good = reader.U64(&answer.value);
      } else if (message->type == 0 && message->payload.size() == 4) {
        uint32_t code = 0;
        good = reader.U32(&code);
        answer.value = code;
      }
    }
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

bool AppendStream::WaitUntil(
    const std::function<bool(const std::vector<AppendAnswer>&, bool ended)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(answers_, ended_); });
}

bool AppendStream::WaitForOffset(uint64_t offset, std::chrono::milliseconds timeout) {
  bool reached = false;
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

bool AppendStream::WaitForEnd(std::chrono::milliseconds timeout) {
  return WaitUntil([](const std::vector<AppendAnswer>& /*answers*/, bool ended) { return ended; },
                   timeout);
}

std::vector<AppendAnswer> AppendStream::Answers() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

std::string AppendStream::EndReason() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return end_reason_;
}

}  // namespace Kestrova::TestClient
