#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/multiplexer_unit.h"

namespace Kestrova::Network {

// The default unit: an epoll set that follows the registered operations' interests, so a wait
// costs nothing per idle descriptor.
//
// A descriptor stays in the set between its operations, level-triggered. A registration that
// waits for writing is one-shot: a report disarms it, and the next operation that waits
// re-arms it with one EPOLL_CTL_MOD instead of an add before and a delete after each wait. A
// registration that only reads stays armed when its descriptor's owner is known (every
// operation of a TCP or TLS socket tells it): the next read of a request-and-answer stream
// then waits at no cost at all, where the re-arm was one system call per request. If bytes
// arrive while no read waits, the wait reports them once with nothing to wake, and that
// registration is deleted then. An armed registration whose interest ended without a report
// (a cancel, a time-out) is deleted unless it is kept so; the stop deletes all.
//
// A closed descriptor leaves the set with its socket (unless another process holds the
// socket), and its number may come back for a new one: re-arming then fails with ENOENT and the
// new socket is added. A kept registration is armed afresh when the number's owner changes,
// and the owner has the unit forget the descriptor before it closes it (Forget): it leaves the
// set then, so that a socket another process still holds does not report for ever, and the
// unit never touches the number again for it. Each add carries a new
// generation in the event data, and an event of an older generation is dropped, so an old
// registration never wakes the new socket's operations; nor does an event of an arming that a
// later change replaced.
class MultiplexerUnitEpoll : public MultiplexerUnit {
 public:
  // A failing epoll_create throws ErrorT 0x980002 "System call failed with error: %1%.".
  static std::unique_ptr<MultiplexerUnit> Create();

  MultiplexerUnitEpoll(const MultiplexerUnitEpoll&) = delete;
  MultiplexerUnitEpoll& operator=(const MultiplexerUnitEpoll&) = delete;
  MultiplexerUnitEpoll(MultiplexerUnitEpoll&&) = delete;
  MultiplexerUnitEpoll& operator=(MultiplexerUnitEpoll&&) = delete;
  ~MultiplexerUnitEpoll() override;

  // The epoll events asked for an interest: readable and writable as wanted, errors and
  // hang-ups always, and a peer's half-close only when the interest reads or watches: a
  // write blocked on a half-closed peer would otherwise wake the level-triggered wait at once
  // on every pass until its deadline.
  static uint32_t EventsForInterest(uint8_t interest) noexcept;

  // The wait of epoll_wait for an interrupt timeout of `nanoseconds`, in whole milliseconds:
  // 0 below one, capped at the largest int.
  static int EpollTimeout(int64_t nanoseconds) noexcept;

 private:
  MultiplexerUnitEpoll();

  // What the set holds for one descriptor number.
  struct Registration {
    // Of the registration in the set; 0: none.
    uint32_t generation = 0;
    // The events armed now; 0 once a report disarmed them.
    uint32_t armed = 0;
    // The armed registration is not one-shot: reports leave it armed.
    bool kept = false;
    // Of the last operation added (AbstractOperation::GetDescriptorOwner); 0: not known, and
    // then nothing is kept armed.
    uint64_t owner = 0;
  };

  void WaitIO(std::vector<IoEvent>& events) override;
  void UpdateInterest(int descriptor, InterestChange change) override;
  bool AcceptEvent(const IoEvent& event) override;
  void ReleaseInterests() override;
  void NoteOwner(int descriptor, uint64_t owner) override;
  void ForgetDescriptor(int descriptor) override;

  // Adds a registration of a new generation armed with `events` (one-shot unless `kept`);
  // false when the kernel refused it.
  bool Register(int descriptor, uint32_t events, bool kept, Registration& registration);
  // Forgets the descriptor's registration, all but its owner.
  static void Reset(Registration& registration) noexcept;
  // The record of a descriptor number (not negative), made when the unit has none yet.
  Registration& RegistrationOf(int descriptor);
  void PrintFailure(int descriptor, InterestChange change, int number) const;

  int epoll_descriptor_;
  // By descriptor number; touched with the unit mutex held only (the unit calls
  // UpdateInterest, AcceptEvent and ReleaseInterests under it).
  std::vector<Registration> registrations_;
  uint32_t last_generation_ = 0;
};

}  // namespace Kestrova::Network
