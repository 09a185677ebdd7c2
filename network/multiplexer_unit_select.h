#pragma once

#include <memory>
#include <vector>

#include "network/multiplexer_unit.h"

namespace Kestrova::Network {

// The unit chosen by "UseSelect": rebuilds three descriptor sets from a snapshot of the
// registered interests at every pass and waits with pselect. Adds and cancels that arrive
// during the wait are queued and join the sets at the following pass. Only descriptors below
// FD_SETSIZE (1024) fit in the sets; operations on others complete at once with ErrorT
// 0x980002 "Descriptor %1% is out of range of select().".
class MultiplexerUnitSelect : public MultiplexerUnit {
 public:
  static std::unique_ptr<MultiplexerUnit> Create();

 private:
  MultiplexerUnitSelect() = default;

  void WaitIO(std::vector<IoEvent>& events) override;

  // The next snapshot reflects every change.
  void UpdateInterest(int /*descriptor*/, InterestChange /*change*/) override {}

  Error CheckDescriptor(int descriptor) const override;

  std::vector<int> read_;
  std::vector<int> write_;
  std::vector<int> error_;
};

}  // namespace Kestrova::Network
