#include "common/buffer.h"

#include <sstream>
#include <utility>

namespace Kestrova {

MemoryBufferHolder::MemoryBufferHolder(std::shared_ptr<MemoryBuffer>&& buffer) noexcept
    : buffer_(std::move(buffer)) {}

uint32_t ParsePort(std::string& text, uint32_t default_port) {
  const std::string::size_type colon = text.rfind(':');
  if (colon == std::string::npos) {
    return default_port;
  }
  // Stream extraction is the contract: it leaves the default in place when only white space
  // follows, stores 0 when no digit can be read and saturates on overflow.
  uint32_t port = default_port;
  std::istringstream stream(text.substr(colon + 1));
  stream >> port;
  text.erase(colon);
  return port;
}

std::string RemoveSuffix(const std::string& text, const std::string& suffix) {
  if (text.size() >= suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return text.substr(0, text.size() - suffix.size());
  }
  return text;
}

}  // namespace Kestrova
