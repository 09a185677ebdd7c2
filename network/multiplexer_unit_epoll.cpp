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

// The epoll bits as plain numbers, for arithmetic with the event masks.
constexpr uint32_t kOneShot = EPOLLONESHOT;
constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;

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

void MultiplexerUnitEpoll::WaitIO(std::vector<IoEvent>& events) {
  epoll_event ready[kEventsPerWait];
  const int timeout = EpollTimeout(GetInterruptTimeout());
  const int count = epoll_wait(epoll_descriptor_, ready, kEventsPerWait, timeout);
  if (count < 0) {
    const int number = errno;
    if (number != EINTR) {
      KESTROVA_PRINT_ERROR("epoll_pwait() error: {%1%}.", KESTROVA_POSIX_ERROR(number));
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    uint8_t flags = 0;
    if ((ready[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
      flags = kEventError;
    } else {
      flags = static_cast<uint8_t>(((ready[i].events & EPOLLIN) != 0 ? kEventReadable : 0) |
                                   ((ready[i].events & EPOLLOUT) != 0 ? kEventWritable : 0));
    }
    KESTROVA_ASSERT(flags != 0);
    events.push_back({static_cast<int32_t>(ready[i].data.u64 & 0xFFFFFFFF), flags,
                      static_cast<uint32_t>(ready[i].data.u64 >> 32)});
  }
}

MultiplexerUnitEpoll::Registration& MultiplexerUnitEpoll::RegistrationOf(int descriptor) {
  const auto index = static_cast<std::size_t>(descriptor);
  if (index >= registrations_.size()) {
    registrations_.resize(index + 1);
  }
  return registrations_[index];
}

void MultiplexerUnitEpoll::UpdateInterest(int descriptor, InterestChange change) {
  if (descriptor < 0) {
    return;
  }
  Registration& registration = RegistrationOf(descriptor);
  const uint8_t after = InterestAfter(change);
  const uint32_t wanted = after == 0 ? 0 : EventsForInterest(after);
  // Also when nothing is wanted and nothing is armed: the registration stays for the next
  // operation, silent until it re-arms it.
  if (wanted == registration.armed) {
    return;
  }
  // A read ended and only the end watch is left: a kept read registration reports the peer's
  // end as well, so it stays armed for the next read, as it would with nothing left, rather
  // than changing twice per request. Data that comes meanwhile reports to nothing, which then
  // re-arms for the watch alone.
  if (after == static_cast<uint8_t>(WantedFlag::Exception) && registration.kept &&
      (InterestBefore(change) & kEventReadable) != 0 && (registration.armed & EPOLLRDHUP) != 0) {
    return;
  }
  if (wanted == 0) {
    // An operation's interest ended (it finished, was cancelled or timed out): a kept read
    // stays armed for the next one. Only a report that woke nothing (no interest before nor
    // after) ends it.
    if (registration.kept && InterestBefore(change) != 0) {
      return;
    }
    // The interest ended without a report (a cancel, a time-out): an armed registration would
    // wake the unit for nothing, or wake a later operation of the other direction. A kept one
    // that reported to nothing may have left the set already, forgotten by its closing
    // socket: that is no failure.
    if (epoll_ctl(epoll_descriptor_, EPOLL_CTL_DEL, descriptor, nullptr) != 0 &&
        !(registration.kept && (errno == ENOENT || errno == EBADF))) {
      PrintFailure(descriptor, change, errno);
    }
    Reset(registration);
    return;
  }
  // A write wait stays one-shot: a writable socket would report at every wait until the write
  // side's next operation, which a stream that writes at once seldom registers.
  const bool kept = registration.owner != 0 && (wanted & kOut) == 0;
  if (registration.generation != 0) {
    epoll_event event{};
    event.events = wanted | (kept ? 0 : kOneShot);
    event.data.u64 =
        static_cast<uint32_t>(descriptor) | (static_cast<uint64_t>(registration.generation) << 32);
    if (epoll_ctl(epoll_descriptor_, EPOLL_CTL_MOD, descriptor, &event) == 0) {
      registration.armed = wanted;
      registration.kept = kept;
      return;
    }
    if (errno != ENOENT) {
      // The operation stays registered and ends by timeout, cancel or stop.
      PrintFailure(descriptor, change, errno);
      return;
    }
    // The descriptor was closed since, and its number now names another socket.
  }
  if (!Register(descriptor, wanted, kept, registration)) {
    PrintFailure(descriptor, change, errno);
  }
}

bool MultiplexerUnitEpoll::Register(int descriptor, uint32_t events, bool kept,
                                    Registration& registration) {
  ++last_generation_;
  if (last_generation_ == 0) {
    last_generation_ = 1;
  }
  epoll_event event{};
  event.events = events | (kept ? 0 : kOneShot);
  event.data.u64 =
      static_cast<uint32_t>(descriptor) | (static_cast<uint64_t>(last_generation_) << 32);
  int result = epoll_ctl(epoll_descriptor_, EPOLL_CTL_ADD, descriptor, &event);
  if (result != 0 && errno == EEXIST) {
    // Already in the set without this unit knowing: taken over with the new generation.
    result = epoll_ctl(epoll_descriptor_, EPOLL_CTL_MOD, descriptor, &event);
  }
  if (result != 0) {
    Reset(registration);
    return false;
  }
  registration.generation = last_generation_;
  registration.armed = events;
  registration.kept = kept;
  return true;
}

void MultiplexerUnitEpoll::Reset(Registration& registration) noexcept {
  registration.generation = 0;
  registration.armed = 0;
  registration.kept = false;
}

void MultiplexerUnitEpoll::NoteOwner(int descriptor, uint64_t owner) {
  if (descriptor < 0) {
    return;
  }
  Registration& registration = RegistrationOf(descriptor);
  if (registration.owner == owner) {
    return;
  }
  // Whatever is armed was armed for an earlier socket of this number, which may be closed
  // (and gone from the set): the coming change arms afresh, under the same generation while
  // the set still holds the descriptor, under a new one otherwise.
  registration.owner = owner;
  registration.armed = 0;
  registration.kept = false;
}

void MultiplexerUnitEpoll::ForgetDescriptor(int descriptor) {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= registrations_.size()) {
    return;
  }
  Registration& registration = registrations_[static_cast<std::size_t>(descriptor)];
  if (registration.generation != 0 && registration.armed != 0 &&
      epoll_ctl(epoll_descriptor_, EPOLL_CTL_DEL, descriptor, nullptr) != 0 && errno != ENOENT) {
    PrintFailure(descriptor, MakeInterestChange(0, 0), errno);
  }
  // Events of the registration still on their way are dropped (their generation is gone), so
  // the unit never touches the number again for this socket.
  registration = Registration();
}

bool MultiplexerUnitEpoll::AcceptEvent(const IoEvent& event) {
  if (event.descriptor < 0 || static_cast<std::size_t>(event.descriptor) >= registrations_.size()) {
    return false;
  }
  Registration& registration = registrations_[static_cast<std::size_t>(event.descriptor)];
  if (registration.generation != event.generation) {
    return false;
  }
  if (event.flags != kEventError) {
    // Reported by an arming that a change replaced after the wait had taken the event: the
    // arming now in the set reports on its own if it is ready.
    const uint32_t reported = ((event.flags & kEventReadable) != 0 ? kIn : 0) |
                              ((event.flags & kEventWritable) != 0 ? kOut : 0);
    if ((reported & registration.armed) == 0) {
      return false;
    }
  }
  if (!registration.kept) {
    // The report disarmed the registration; what is still wanted is armed again after it.
    registration.armed = 0;
  }
  return true;
}

void MultiplexerUnitEpoll::ReleaseInterests() {
  for (std::size_t descriptor = 0; descriptor < registrations_.size(); ++descriptor) {
    if (registrations_[descriptor].generation != 0) {
      // A descriptor closed since has left the set with its socket already.
      epoll_ctl(epoll_descriptor_, EPOLL_CTL_DEL, static_cast<int>(descriptor), nullptr);
    }
  }
  registrations_.clear();
}

void MultiplexerUnitEpoll::PrintFailure(int descriptor, InterestChange change, int number) const {
  KESTROVA_PRINT_ERROR("epoll_ctl(): Socket %1%, change from %x2% to %x3% failed with error {%4%}.",
                       descriptor, static_cast<unsigned long>(InterestBefore(change)),
                       static_cast<unsigned long>(InterestAfter(change)),
                       KESTROVA_POSIX_ERROR(number));
}

}  // namespace Kestrova::Network
