#include "common/free_port_helper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kestrova::Testing {

uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's address type
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd, raw, length) == 0 && ::getsockname(fd, raw, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace Kestrova::Testing
