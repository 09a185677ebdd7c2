#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "network/multiplexer_unit.h"

namespace Kestrova::Network {

// The default unit: a level-triggered epoll set that follows the registered operations'
// interests as they come and go, so a wait costs nothing per idle descriptor.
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

  std::vector<IoEvent> WaitIO() override;
  void UpdateInterest(int descriptor, InterestChange change) override;

  int epoll_descriptor_;
};

}  // namespace Kestrova::Network
