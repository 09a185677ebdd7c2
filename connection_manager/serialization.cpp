#include "connection_manager/serialization.h"

#include <algorithm>
#include <utility>

#include "common/trace.h"

namespace Kestrova {

SerializationResult SerializerT<Error, void, void>::Serialize(TieSender& sender) {
  code_ = error_->GetCode();
  budget_ -= sizeof(code_);
  ExtendTie<SendTieTask>(sender, [this](SendTieTask& tie) { tie.Add(code_); });
  return {SerializationStatus::Finished, budget_};
}

SerializationResult SerializerT<unsigned long, void, void>::Serialize(TieSender& sender) {
  budget_ -= sizeof(unsigned long);
  ExtendTie<SendTieTask>(sender, [this](SendTieTask& tie) { tie.Add(*value_); });
  return {SerializationStatus::Finished, budget_};
}

DeserializerT<DataSample, void, void>::DeserializerT(std::shared_ptr<DataSample> sample,
                                                     unsigned long have)
    : sample_(std::move(sample)),
      have_(have),
      step_([this](TieReceiver& receiver) { return ReadHeader(receiver); }) {
  KESTROVA_ASSERT(sample_ != nullptr);
}

void DeserializerT<DataSample, void, void>::PassSize(unsigned long size) {
  if (size > std::numeric_limits<uint32_t>::max()) {
    KESTROVA_THROW(0x9880B0, "Too large size: %1%", size);
  }
  need_ = static_cast<uint32_t>(size);
  step_ = [this](TieReceiver& receiver) {
    return ReadData(receiver);
  };
}

SerializationResult DeserializerT<DataSample, void, void>::ReadHeader(TieReceiver& receiver) {
  if (have_ < sizeof(need_)) {
    KESTROVA_THROW(0x9880B0, "Can't deserialize header. Have %1% bytes, but need %2%",
                   static_cast<unsigned long>(have_), static_cast<unsigned long>(sizeof(need_)));
  }
  have_ -= sizeof(need_);
  ExtendTie<ReceiveTieTask>(receiver, [this](ReceiveTieTask& tie) { tie.AddReceive(need_); });
  step_ = [this](TieReceiver& next) {
    return ReadData(next);
  };
  return {SerializationStatus::NeedMore, have_};
}

SerializationResult DeserializerT<DataSample, void, void>::ReadData(TieReceiver& receiver) {
  if (have_ < need_) {
    KESTROVA_THROW(0x9880B0, "Can't deserialize data. Have %1% bytes, but need %2%",
                   static_cast<unsigned long>(have_), static_cast<unsigned long>(need_));
  }
  const uint64_t n = std::min<uint64_t>(need_, sample_->GetSize());
  if (n == 0 && need_ != 0) {
    // An empty sample takes no byte, so the caller would be told PartReady for ever.
    KESTROVA_THROW(0x9880B0, "Can't deserialize data. Have %1% bytes, but need %2%",
                   static_cast<unsigned long>(n), static_cast<unsigned long>(need_));
  }
  sample_->SetSize(n);
  have_ -= n;
  if (n != 0) {
    // Straight into the window: the caller's sample is the only copy the data ever has.
    ExtendTie<ReceiveTieTask>(
        receiver, [this](ReceiveTieTask& tie) { tie.AddReceive(sample_->GetMutableData()); });
  }
  if (n >= need_) {
    return {SerializationStatus::Finished, have_};
  }
  need_ -= static_cast<uint32_t>(n);
  return {SerializationStatus::PartReady, have_};
}

namespace detail {

ContainerDeserializerSteps::ContainerDeserializerSteps(Factory factory)
    : factory_(std::move(factory)),
      step_([this](TieReceiver& receiver) { return ReadHeader(receiver); }) {}

SerializationResult ContainerDeserializerSteps::ReadHeader(TieReceiver& receiver) {
  if (budget_ < kContainerHeaderSize) {
    KESTROVA_THROW(0x9880B0, "Can't deserialize header. Have %1% bytes, but need %2%",
                   static_cast<unsigned long>(budget_),
                   static_cast<unsigned long>(kContainerHeaderSize));
  }
  budget_ -= kContainerHeaderSize;
  ExtendTie<ReceiveTieTask>(receiver, [this](ReceiveTieTask& tie) {
    tie.AddReceive(type_);
    tie.AddReceive(size_);
  });
  step_ = [this](TieReceiver& next) {
    return ReadType(next);
  };
  return {SerializationStatus::NeedMore, budget_};
}

SerializationResult ContainerDeserializerSteps::ReadType(TieReceiver& receiver) {
  if (budget_ < size_) {
    KESTROVA_THROW(0x9880B0, "Can't deserialize data. Have %1% bytes, but need %2%",
                   static_cast<unsigned long>(budget_), static_cast<unsigned long>(size_));
  }
  std::shared_ptr<DeserializerBase> inner = factory_(type_, size_);
  inner->PassSize(size_);
  step_ = [this, inner](TieReceiver& next) {
    return DoRecursion(inner, next);
  };
  return DoRecursion(inner, receiver);
}

SerializationResult ContainerDeserializerSteps::DoRecursion(
    const std::shared_ptr<DeserializerBase>& inner, TieReceiver& receiver) {
  const SerializationResult result = inner->Deserialize(receiver);
  if (result.status != SerializationStatus::Finished) {
    return {result.status, budget_};
  }
  if (result.remaining != 0) {
    KESTROVA_THROW(0x9880B0, "Deserialization finished, but %1% bytes are unread",
                   static_cast<unsigned long>(result.remaining));
  }
  budget_ -= size_;
  return {SerializationStatus::Finished, budget_};
}

SerializationResult ContainerSerializerSteps::Serialize(TieSender& sender) {
  budget_ -= kContainerHeaderSize;
  inner_ = factory_(type_, budget_);
  inner_->Prepare();
  // The message is built in a tie of its own, held by a scratch sender so that the payload
  // serializer's fields join it by the tie rule; the tie reaches `sender` only once the
  // header can describe the payload. A refused or failed message leaves `sender` untouched.
  auto tie = std::make_shared<SendTieTask>();
  tie->Add(type_);
  tie->Add(size_);
  const std::shared_ptr<TieSender> scratch = TieSender::Make();
  scratch->AddChild(tie);
  const SerializationResult result = inner_->Serialize(*scratch);
  // A payload serializer only adds fields; a task of another kind would be lost here.
  KESTROVA_ASSERT(scratch->LastChild() == tie);
  const uint64_t length = budget_ - result.remaining;
  if (length > std::numeric_limits<uint32_t>::max()) {
    // Only the low 32 bits would fit the header: the peer would take the rest of the payload
    // for messages of its own.
    KESTROVA_THROW(0x9880B0, "Too large size: %1%", static_cast<unsigned long>(length));
  }
  size_ = static_cast<uint32_t>(length);
  sender.AddChild(std::move(tie));
  return result;
}

}  // namespace detail
}  // namespace Kestrova
