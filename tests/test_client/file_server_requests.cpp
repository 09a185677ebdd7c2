#include "test_client/file_server_requests.h"

#include <functional>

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

std::string PrefixBody(const std::string& prefix) {
  return Writer().String(prefix).Bytes();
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

Shape FileInfoListAnswerShape() {
  return {Field::FileInfoList};
}

Shape QuotaAnswerShape() {
  return {Field::U64, Field::U64, Field::U64, Field::U64, Field::U64, Field::U64};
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

std::optional<FileInfoList> DecodeFileInfoListAnswer(const std::string& body) {
  Reader reader(body);
  uint32_t count = 0;
  if (!reader.U32(&count)) {
    return std::nullopt;
  }
  FileInfoList list;
  for (uint32_t i = 0; i < count; ++i) {
    std::pair<std::string, FileInfoAnswer> entry;
    if (!reader.String(&entry.first) || !reader.U64(&entry.second.time_ms) ||
        !reader.U64(&entry.second.size) || !reader.U64(&entry.second.second_size)) {
      return std::nullopt;
    }
    list.push_back(std::move(entry));
  }
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  return list;
}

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

std::optional<Answer<FileInfoList>> GetFileInfoList(Client& client, const std::string& prefix) {
  return CallAndDecode<FileInfoList>(client, kGetFileInfoListRequestId, PrefixBody(prefix),
                                     FileInfoListAnswerShape(), DecodeFileInfoListAnswer);
}

std::optional<Answer<QuotaAnswer>> GetQuota(Client& client, const std::string& prefix) {
  return CallAndDecode<QuotaAnswer>(client, kGetQuotaRequestId, PrefixBody(prefix),
                                    QuotaAnswerShape(), DecodeQuotaAnswer);
}

}  // namespace Kestrova::TestClient
