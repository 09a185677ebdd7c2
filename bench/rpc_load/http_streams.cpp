// The HTTP/1.1 streams (http-get, http-put) over the same connections and TLS settings as the
// file server's, for a web server's rows.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common.h"

namespace Kestrova::RpcLoad {
namespace {

// The head of an HTTP/1.1 answer: its status and Content-Length (0 when there is none), and
// in `rest` the body bytes that arrived with it. "" or the reason.
std::string ReadHttpHead(BlockingConnection& connection, int& status, uint64_t& length,
                         std::string& rest) {
  std::string head;
  std::size_t end = std::string::npos;
  char buffer[4096];
  // The whole head is searched again after each read, so an end mark split between two reads is
  // still found. The size is checked before a read, which lets the head grow to 65536 + 4096 bytes
  // at most.
  while (end == std::string::npos) {
    std::size_t got = 0;
    if (head.size() > 65536 || !connection.ReadSome(buffer, sizeof buffer, got)) {
      return head.size() > 65536 ? "an answer head beyond 64 KiB" : connection.Error();
    }
    head.append(buffer, got);
    end = head.find("\r\n\r\n");
  }
  // `rest` must be copied before the head is cut. The cut keeps the last line's own CRLF, so every
  // line in the loop below has an end to find and `next` is never npos.
  rest = head.substr(end + 4);
  head.resize(end + 2);
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
    return "not an HTTP answer: " + head.substr(0, head.find("\r\n"));
  }
  // Both accepted prefixes are 9 characters long, so the status starts at offset 9. Text without a
  // number gives 0, which neither caller accepts.
  status = std::atoi(head.c_str() + 9);
  length = 0;
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
    const std::size_t next = head.find("\r\n", line);
    std::string field = head.substr(line, next - line);
    std::transform(field.begin(), field.end(), field.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The name is compared in lower case because header names ignore case, and 15 is its length
    // with the colon. Of several such fields the last one counts.
    if (field.compare(0, 15, "content-length:") == 0) {
      length = std::strtoull(field.c_str() + 15, nullptr, 10);
    }
    line = next + 2;
  }
  return "";
}

// One connection's share. An empty `error` means success, also for a GET of an empty range, which
// opens no connection and so leaves `protocol` and `cipher` empty.
struct HttpResult {
  std::string error;
  uint64_t bytes = 0;
  std::string protocol;
  std::string cipher;
};

// A GET of the byte range [offset, offset + size) of --path on a connection of its own: the
// answer must be 206 with exactly that many bytes, which are counted, not kept.
HttpResult HttpGetOne(const Settings& settings, SSL_CTX* context, uint64_t offset, uint64_t size) {
  HttpResult result;
  // A Range can't express zero bytes, and offset + size - 1 would wrap for offset 0. It happens
  // with more connections than bytes: 3 bytes over 4 connections leave the first three with
  // nothing.
  if (size == 0) {
    return result;
  }
  BlockingConnection connection;
  if (!OpenForResult(connection, settings, context, result)) {
    return result;
  }
  // Both ends of the Range are included: offset 100 and size 50 ask for bytes=100-149.
  const std::string request = "GET " + settings.path + " HTTP/1.1\r\nHost: " + settings.host +
                              "\r\nRange: bytes=" + std::to_string(offset) + "-" +
                              std::to_string(offset + size - 1) + "\r\nConnection: close\r\n\r\n";
  int status = 0;
  uint64_t length = 0;
  std::string rest;
  if (!connection.Write(request.data(), request.size())) {
    result.error = connection.Error();
    return result;
  }
  result.error = ReadHttpHead(connection, status, length, rest);
  if (!result.error.empty()) {
    return result;
  }
  // A server that ignores the Range and answers 200 is refused here, as is an answer without a
  // Content-Length, whose length stays 0.
  if (status != 206 || length != size) {
    result.error = "GET answered " + std::to_string(status) + " with " + std::to_string(length) +
                   " bytes for a range of " + std::to_string(size);
    return result;
  }
  // Body bytes that came with the head count first; without them the loop would wait for bytes
  // already read.
  result.bytes = rest.size();
  std::vector<char> buffer(262144);
  while (result.bytes < length) {
    std::size_t got = 0;
    if (!connection.ReadSome(buffer.data(), buffer.size(), got)) {
      result.error = "after " + std::to_string(result.bytes) + " bytes: " + connection.Error();
      return result;
    }
    result.bytes += got;
  }
  if (result.bytes != length) {
    result.error = "more bytes than the Content-Length";
  }
  return result;
}

// A PUT of `bytes` to "<path>.<index>" on a connection of its own, the body written in pieces
// of --sample bytes; the answer must be 201 or 204.
HttpResult HttpPutOne(const Settings& settings, SSL_CTX* context, int index, uint64_t bytes) {
  HttpResult result;
  BlockingConnection connection;
  if (!OpenForResult(connection, settings, context, result)) {
    return result;
  }
  const std::string request =
      "PUT " + settings.path + "." + std::to_string(index) + " HTTP/1.1\r\nHost: " + settings.host +
      "\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
  if (!connection.Write(request.data(), request.size())) {
    result.error = connection.Error();
    return result;
  }
  // A share smaller than --sample gets a buffer of its own size. For 0 bytes the piece is empty
  // and the loop below sends nothing.
  std::string piece(static_cast<std::size_t>(std::min<uint64_t>(settings.sample, bytes)), '\0');
  for (std::size_t k = 0; k < piece.size(); ++k) {
    piece[k] = static_cast<char>((k * 131 + 7) & 0xFF);
  }
  for (uint64_t left = bytes; left > 0;) {
    const auto part = static_cast<std::size_t>(std::min<uint64_t>(left, piece.size()));
    if (!connection.Write(piece.data(), part)) {
      result.error = "after " + std::to_string(bytes - left) + " bytes: " + connection.Error();
      return result;
    }
    left -= part;
  }
  int status = 0;
  uint64_t length = 0;
  std::string rest;
  result.error = ReadHttpHead(connection, status, length, rest);
  if (result.error.empty() && status != 201 && status != 204) {
    result.error = "PUT answered " + std::to_string(status);
  }
  // The bytes count only once the server has confirmed the PUT, so a refused upload adds nothing
  // to the run's total.
  result.bytes = result.error.empty() ? bytes : 0;
  return result;
}

}  // namespace

int RunHttp(const Settings& settings, SSL_CTX* context) {
  const auto start = SteadyClock::now();
  const std::vector<HttpResult> results = OnThreads<HttpResult>(settings.connections, [&](int c) {
    if (settings.http_put) {
      return HttpPutOne(settings, context, c, ShareOf(settings.bytes, settings.connections, c));
    }
    // As the read mode: an even share, the last connection also takes the remainder.
    const auto all = static_cast<uint64_t>(settings.connections);
    const auto index = static_cast<uint64_t>(c);
    // For 10 bytes over 3 connections the share is 3, and the ranges start at 0, 3 and 6 with 3, 3
    // and 4 bytes.
    const uint64_t share = settings.size / all;
    return HttpGetOne(settings, context, settings.offset + index * share,
                      index + 1 == all ? settings.size - share * index : share);
  });
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  bool ok = ReportFailures(results);
  uint64_t bytes = 0;
  std::string protocol = "-";
  std::string cipher = "-";
  for (const HttpResult& result : results) {
    bytes += result.bytes;
    // A connection with an empty range has no protocol to report, so the last one that has it
    // speaks for the run; the dash stays when none has.
    if (!result.protocol.empty()) {
      protocol = result.protocol;
      cipher = result.cipher;
    }
  }
  const uint64_t expected = settings.http_put ? settings.bytes : settings.size;
  // The total is compared only when no connection failed, since a failure has its own message and
  // leaves the total short anyway.
  if (ok && bytes != expected) {
    std::fprintf(stderr, "rpc_load: %llu bytes instead of %llu\n",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(expected));
    ok = false;
  }
  std::printf(
      "bytes=%llu seconds=%.3f MB_per_s=%.1f connections=%d sample=%zu protocol=%s "
      "cipher=%s\n",
      static_cast<unsigned long long>(bytes), elapsed, static_cast<double>(bytes) / elapsed / 1e6,
      settings.connections, settings.sample, protocol.c_str(), cipher.c_str());
  return ok ? 0 : 1;
}

}  // namespace Kestrova::RpcLoad
