#include "network/multiplexer_unit_epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/trace.h"

namespace Kestrova::Network {
namespace {

constexpr int kEventsPerWait = 128;

}  // namespace

std::unique_ptr<MultiplexerUnit> MultiplexerUnitEpoll::Create() {
  return std::unique_ptr<MultiplexerUnit>(new MultiplexerUnitEpoll());
}

// Close-on-exec: a program the server starts must not inherit its epoll sets.
MultiplexerUnitEpoll::MultiplexerUnitEpoll() : epoll_descriptor_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_descriptor_ < 0) {
    KESTROVA_THROW_API_FAIL(0x980002, errno);
  }
}

MultiplexerUnitEpoll::~MultiplexerUnitEpoll() {
  close(epoll_descriptor_);
}

int MultiplexerUnitEpoll::EpollTimeout(int64_t nanoseconds) noexcept {
  // Below one millisecond this is 0: the wait returns at once and the loop does not sleep.
  // Above what the int of epoll_wait holds (about 24.8 days) it is capped, not wrapped to a
  // negative value, which would wait for ever.
  const int64_t milliseconds = nanoseconds / 1'000'000;
  if (milliseconds > std::numeric_limits<int>::max()) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(std::max<int64_t>(milliseconds, 0));
}

uint32_t MultiplexerUnitEpoll::EventsForInterest(uint8_t interest) noexcept {
  uint32_t events = EPOLLERR | EPOLLHUP;
  if ((interest & (kEventReadable | static_cast<uint8_t>(WantedFlag::Exception))) != 0) {
    events |= EPOLLRDHUP;
  }
  if ((interest & kEventReadable) != 0) {
    events |= EPOLLIN;
  }
  if ((interest & kEventWritable) != 0) {
    events |= EPOLLOUT;
  }
  return events;
}

std::vector<IoEvent> MultiplexerUnitEpoll::WaitIO() {
  epoll_event ready[kEventsPerWait];
  const int timeout = EpollTimeout(GetInterruptTimeout());
  const int count = epoll_wait(epoll_descriptor_, ready, kEventsPerWait, timeout);
  std::vector<IoEvent> events;
  if (count < 0) {
    const int number = errno;
    if (number != EINTR) {
      KESTROVA_PRINT_ERROR("epoll_pwait() error: {%1%}.", KESTROVA_POSIX_ERROR(number));
    }
    return events;
  }
  events.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    uint8_t flags = 0;
    if ((ready[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
      flags = kEventError;
    } else {
      flags = static_cast<uint8_t>(((ready[i].events & EPOLLIN) != 0 ? kEventReadable : 0) |
                                   ((ready[i].events & EPOLLOUT) != 0 ? kEventWritable : 0));
    }
    KESTROVA_ASSERT(flags != 0);
    events.push_back({static_cast<int32_t>(ready[i].data.u64 & 0xFFFFFFFF), flags});
  }
  return events;
}

void MultiplexerUnitEpoll::UpdateInterest(int descriptor, InterestChange change) {
  const uint8_t before = InterestBefore(change);
  const uint8_t after = InterestAfter(change);
  if (before == after) {
    return;
  }
  epoll_event event{};
  int operation = EPOLL_CTL_DEL;
  if (after != 0) {
    operation = before == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    event.events = EventsForInterest(after);
    event.data.u64 = static_cast<uint32_t>(descriptor);
  }
  if (epoll_ctl(epoll_descriptor_, operation, descriptor, &event) != 0) {
    // The operation stays registered and ends by timeout, cancel or stop.
    KESTROVA_PRINT_ERROR(
        "epoll_ctl(): Socket %1%, change from %x2% to %x3% failed with error {%4%}.", descriptor,
        static_cast<unsigned long>(before), static_cast<unsigned long>(after),
        KESTROVA_POSIX_ERROR(errno));
  }
}

}  // namespace Kestrova::Network
