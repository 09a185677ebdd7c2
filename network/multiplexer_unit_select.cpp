#include "network/multiplexer_unit_select.h"

#include <signal.h>
#include <sys/select.h>

#include <cerrno>
#include <map>

#include "common/trace.h"

namespace Kestrova::Network {
namespace {

const Error kSuccess;

// Keeps in `descriptors` those whose bit is set, each adding `flags` to its event.
void Collect(const std::vector<int>& descriptors, const fd_set& set, uint8_t flags,
             std::map<int, uint8_t>& ready) {
  for (const int descriptor : descriptors) {
    if (FD_ISSET(descriptor, &set)) {
      ready[descriptor] |= flags;
    }
  }
}

}  // namespace

std::unique_ptr<MultiplexerUnit> MultiplexerUnitSelect::Create() {
  return std::unique_ptr<MultiplexerUnit>(new MultiplexerUnitSelect());
}

Error MultiplexerUnitSelect::CheckDescriptor(int descriptor) const {
  // FD_SET past the set would write beyond it.
  if (descriptor < 0 || descriptor >= FD_SETSIZE) {
    return KESTROVA_ERROR(0x980002, "Descriptor %1% is out of range of select().", descriptor);
  }
  return kSuccess;
}

void MultiplexerUnitSelect::WaitIO(std::vector<IoEvent>& events) {
  TakeSnapshot(read_, write_, error_);
  fd_set read_set;
  fd_set write_set;
  fd_set error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  for (const int descriptor : read_) {
    FD_SET(descriptor, &read_set);
  }
  for (const int descriptor : write_) {
    FD_SET(descriptor, &write_set);
  }
  for (const int descriptor : error_) {
    FD_SET(descriptor, &error_set);
  }
  // Every signal stays blocked during the wait: a reload or stop signal must reach the main
  // thread's synchronous wait, not kill the process in this thread.
  sigset_t mask;
  sigfillset(&mask);
  const int64_t timeout_ns = GetInterruptTimeout();
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
  timeout.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
  if (pselect(FD_SETSIZE, &read_set, &write_set, &error_set, &timeout, &mask) < 0) {
    const int number = errno;
    if (number != EINTR) {
      KESTROVA_PRINT_ERROR("select() error: {%1%}.", KESTROVA_POSIX_ERROR(number));
    }
    return;
  }
  std::map<int, uint8_t> ready;
  Collect(read_, read_set, kEventReadable, ready);
  Collect(write_, write_set, kEventWritable, ready);
  Collect(error_, error_set, kEventError, ready);
  for (const auto& [descriptor, flags] : ready) {
    events.push_back({descriptor, flags, 0});
  }
}

}  // namespace Kestrova::Network
