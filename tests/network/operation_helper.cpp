/*
 * Waits for the execution pool by posting tasks and blocking on them, and wraps a Unix socket pair
 * and single reads and writes on descriptors.
 */
#include "network/operation_helper.h"

#include <sys/socket.h>
#include <unistd.h>

namespace Kestrova::Testing {

bool SettlePool(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    CountDown done(1);
    GetExecutionPool()->Post([&done] { done.Arrive(); });
    if (!done.Wait()) {
      return false;
    }
  }
  return true;
}

SocketPair::SocketPair() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
  }
}

SocketPair::~SocketPair() {
  for (const int fd : fds_) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void SocketPair::CloseRight() {
  close(fds_[1]);
  // The -1 keeps the destructor from closing the number again, when it may already belong to
  // another descriptor.
  fds_[1] = -1;
}

bool ReadSome(int fd) {
  char buffer[256];
  return read(fd, buffer, sizeof(buffer)) > 0;
}

bool WriteByte(int fd) {
  const char byte = 'x';
  return write(fd, &byte, 1) == 1;
}

}  // namespace Kestrova::Testing
