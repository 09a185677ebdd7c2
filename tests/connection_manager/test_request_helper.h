#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_manager/field_tasks.h"
#include "connection_manager/request.h"
#include "connection_manager/ties.h"

namespace Kestrova::Testing {

// A request class without fields either way: its request is the 16-byte header alone.
class EmptyRequest : public BasicRequestT<0x1122334455667788> {
 public:
  uint64_t InvokeId() const { return invokeId; }
};

// A string, a u64 and a vector<u32> each way, the way request classes write their bodies:
// the request through the field routine, the response by hand with the tie operations.
class FieldRequest : public BasicRequestT<0x0000000A0B0C0D0E> {
 public:
  // Request fields.
  std::string name;
  uint64_t offset = 0;
  std::vector<uint32_t> regions;
  // Response fields.
  std::string answer;
  uint64_t size = 0;
  std::vector<uint32_t> counts;

  uint64_t InvokeId() const { return invokeId; }

  void SerializeRequestBody(RequestTaskBase& task) override {
    SerializeFields(task, name, offset, regions);
  }

  void SerializeResponseBody(RequestTaskBase& task) override {
    if (task.IsSending()) {
      ExtendTie<SendTieTask>(task, [this](SendTieTask& tie) {
        tie.AddString(answer);
        tie.Add(size);
        tie.AddCopy(static_cast<unsigned int>(counts.size()));
        tie.AddBuffer(ConstBuffer(counts.data(), counts.size() * sizeof(uint32_t)));
      });
    } else {
      ExtendTie<ReceiveTieTask>(task, [this](ReceiveTieTask& tie) {
        tie.AddReceive(answer);
        tie.AddReceive(size);
        tie.AddReceive(counts);
      });
    }
  }
};

// A metadata-server transaction request with one u32 field of its own after the words.
class TransactionFieldRequest : public MdsRequests::TransactionRequest<0x77> {
 public:
  uint32_t flags = 0;

  void SerializeRequestBody(RequestTaskBase& task) override {
    TransactionRequest::SerializeRequestBody(task);
    SerializeFields(task, flags);
  }
};

}  // namespace Kestrova::Testing
