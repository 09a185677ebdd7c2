#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>

#include "common/exception.h"
#include "connection_manager/ties.h"
#include "data_streaming/data_sample.h"

// Container messages: self-describing blocks that follow one another on a stream with nothing
// in between (no count, no terminator). Every integer is little-endian, no alignment:
//
// | offset | size         | field                                                        |
// |--------|--------------|--------------------------------------------------------------|
// | 0      | 1            | type index, u8: the payload type within the direction's set  |
// | 1      | 4            | payload size, u32: the number of payload bytes that follow   |
// | 5      | payload size | the payload, encoded as its type says                        |
//
// Payload encodings here: `DataSample` the raw bytes (any size, 0 allowed); `Void` nothing
// (size 0); `Error` its u32 code (size 4); `unsigned long` its 8 bytes (size 8).
//
// Serializers add a whole message to a TieSender, so header and payload leave in one gathered
// write. Deserializers work step by step: each call adds receives for the next bytes to a
// fresh TieReceiver and returns what will be true once the caller has run it; the caller then
// acts on that result and calls again until Finished. A payload larger than the caller's
// sample so arrives in pieces, each read straight into the sample's window.
//
// Objects are made with std::make_shared and serve exactly one message; the caller keeps them
// until the tie it ran has completed (ties reference their members). One logical thread of
// control uses an object at a time: the next call comes only after the previous tie is done.
// Errors are thrown from the call itself, never through a tie's completion; the step that
// throws has added nothing to the tie.

namespace Kestrova {

enum class SerializationStatus : uint32_t {
  // Receives were added: run them, then call again. Nothing is ready yet.
  NeedMore = 0,
  // Once the receives have run, the target sample holds the next piece of the payload; more of
  // the same message follows. Use the piece, then call again.
  PartReady = 1,
  // Once the receives (or sends) have run, the message is complete.
  Finished = 2,
};

struct SerializationResult {
  SerializationStatus status;
  // The byte budget left; meaningful with Finished.
  uint64_t remaining;
};

// The budget of a container object: as good as unlimited.
inline constexpr uint64_t kUnlimitedBudget = std::numeric_limits<uint64_t>::max();

// Bytes of a container message's header.
inline constexpr uint64_t kContainerHeaderSize = 5;

// Adds one payload (or a whole message) to a sender.
class SerializerBase {
 public:
  SerializerBase() = default;
  SerializerBase(const SerializerBase&) = delete;
  SerializerBase& operator=(const SerializerBase&) = delete;
  virtual ~SerializerBase() = default;

  // Adds the bytes by the tie rule (they join the sender's last tie); returns Finished with
  // the budget left.
  virtual SerializationResult Serialize(TieSender& sender) = 0;

  // Called once before the payload's header is added.
  virtual void Prepare() {}
};

// Consumes one payload (or a whole message) call by call.
class DeserializerBase {
 public:
  DeserializerBase() = default;
  DeserializerBase(const DeserializerBase&) = delete;
  DeserializerBase& operator=(const DeserializerBase&) = delete;
  virtual ~DeserializerBase() = default;

  // Adds the receives of the next step to `receiver` (by the tie rule) and returns what they
  // will have achieved once run.
  virtual SerializationResult Deserialize(TieReceiver& receiver) = 0;

  // Tells a payload deserializer the payload size its container read.
  virtual void PassSize(unsigned long size) { (void)size; }
};

// The payload type of control messages: nothing.
struct Void {};

// Declared in a message set to reserve an index; never sent.
struct StubIndicator {};

// One entry of a message set: the payload type T travels under the type index `Index`.
template <unsigned char Index, class T>
struct IndexedType {
  static constexpr unsigned char kIndex = Index;
  using Type = T;
};

// The message set of one direction: IndexedType entries with distinct indices.
template <class... Entries>
struct IndexedTypeSet {};

template <class T, class A, class B>
class SerializerT;

template <class T, class A, class B>
class DeserializerT;

// An Error as its u32 code (4 bytes).
template <>
class SerializerT<Error, void, void> : public SerializerBase {
 public:
  SerializerT(std::shared_ptr<const Error> error, unsigned long budget)
      : error_(std::move(error)), budget_(budget) {}

  SerializationResult Serialize(TieSender& sender) override;

 private:
  std::shared_ptr<const Error> error_;
  uint64_t budget_;
  // The copy that goes on the wire: the tie references it.
  uint32_t code_ = 0;
};

// A 64-bit value as its 8 bytes.
template <>
class SerializerT<unsigned long, void, void> : public SerializerBase {
 public:
  SerializerT(std::shared_ptr<const unsigned long> value, unsigned long budget)
      : value_(std::move(value)), budget_(budget) {}

  SerializationResult Serialize(TieSender& sender) override;

 private:
  std::shared_ptr<const unsigned long> value_;
  uint64_t budget_;
};

// A data payload read straight into a sample's window, in pieces no larger than the sample's
// size at each call (the caller sets it, at least 1 while data is due). The size comes from
// the container (PassSize) or, without one, from a u32 read in front of the data.
//
// Calls return NeedMore (the u32 size is being read), PartReady (a piece, more follows) or
// Finished (the last piece, the sample's size is its length; 0 for an empty payload, with
// nothing read). Each throws 0x9880B0 from the step that found the fault:
// "Too large size: %1%" for a passed size above 32 bits (PassSize), "Can't deserialize header.
// Have %1% bytes, but need %2%" when fewer than 4 bytes remain for the size (ReadHeader), and
// "Can't deserialize data. Have %1% bytes, but need %2%" when the data due exceeds what
// remains, or when data is due and the sample's size is 0, which could never make progress
// (then %1% is 0) (ReadData).
template <>
class DeserializerT<DataSample, void, void> : public DeserializerBase {
 public:
  // `have`: the bytes this payload may consume. Keeps `sample` (not empty).
  DeserializerT(std::shared_ptr<DataSample> sample, unsigned long have);

  SerializationResult Deserialize(TieReceiver& receiver) override { return step_(receiver); }

  void PassSize(unsigned long size) override;

 private:
  SerializationResult ReadHeader(TieReceiver& receiver);
  SerializationResult ReadData(TieReceiver& receiver);

  std::shared_ptr<DataSample> sample_;
  uint64_t have_;
  std::function<SerializationResult(TieReceiver&)> step_;
  // Bytes of data still to be delivered; the first step receives it from the wire.
  uint32_t need_ = 0;
};

// A control message's payload: nothing. Finished at once, with the announced size as what is
// left unread, so a control message that carries bytes fails in its container.
template <>
class DeserializerT<Void, void, void> : public DeserializerBase {
 public:
  explicit DeserializerT(unsigned long size) : size_(size) {}

  SerializationResult Deserialize(TieReceiver& /*receiver*/) override {
    return {SerializationStatus::Finished, size_};
  }

 private:
  uint64_t size_;
};

namespace detail {

// The header receive and the checks of a container deserializer; the message set only names
// the types the factory may return.
class ContainerDeserializerSteps : public DeserializerBase {
 public:
  using Factory =
      std::function<std::shared_ptr<DeserializerBase>(unsigned char type, unsigned long size)>;

  explicit ContainerDeserializerSteps(Factory factory);

  SerializationResult Deserialize(TieReceiver& receiver) override { return step_(receiver); }

 private:
  SerializationResult ReadHeader(TieReceiver& receiver);
  SerializationResult ReadType(TieReceiver& receiver);
  SerializationResult DoRecursion(const std::shared_ptr<DeserializerBase>& inner,
                                  TieReceiver& receiver);

  Factory factory_;
  uint64_t budget_ = kUnlimitedBudget;
  std::function<SerializationResult(TieReceiver&)> step_;
  uint8_t type_ = 0;
  uint32_t size_ = 0;
};

// Adds the header and the payload of one message; see ContainerSerializer.
class ContainerSerializerSteps : public SerializerBase {
 public:
  using Factory =
      std::function<std::shared_ptr<SerializerBase>(unsigned char& type, unsigned long budget)>;

  explicit ContainerSerializerSteps(Factory factory) : factory_(std::move(factory)) {}

  SerializationResult Serialize(TieSender& sender) override;

 private:
  Factory factory_;
  uint64_t budget_ = kUnlimitedBudget;
  std::shared_ptr<SerializerBase> inner_;
  // The header on the wire; the tie references both.
  uint8_t type_ = 0;
  uint32_t size_ = 0;
};

}  // namespace detail

// Writes one message of the set `Set` (the traits name the exchange it belongs to). The
// factory makes the payload serializer for the budget left after the header and stores its
// type index in `type`.
//
// Serialize adds the whole message, header and payload, to `sender` as one tie of its own
// (one gathered write) and returns the payload's result. A payload of 2^32 bytes or more
// cannot be described by the header: it throws 0x9880B0 "Too large size: %1%" (the length)
// instead of framing it wrongly. Then, as after an Error of the factory or of the payload
// serializer, nothing has been added to `sender`.
template <class Set, class Traits>
class ContainerSerializer : public detail::ContainerSerializerSteps {
 public:
  using detail::ContainerSerializerSteps::ContainerSerializerSteps;
};

// Reads one message of the set `Set`. The factory makes the payload deserializer of a type
// index for the payload size read, or throws for an index outside the set.
//
// The first call adds the header's receives (NeedMore); the next calls run the payload
// deserializer and return its result: PartReady while its pieces come, Finished once the
// message is complete. Throws 0x9880B0 "Can't deserialize header. Have %1% bytes, but need
// %2%" (ReadHeader) or "Can't deserialize data. Have %1% bytes, but need %2%" (ReadType) when
// the budget is short, which an unlimited budget never is, and "Deserialization finished, but
// %1% bytes are unread" when a payload deserializer finishes before its size is consumed
// (DoRecursion); the factory's and the payload deserializer's Errors pass through.
template <class Set, class Traits>
class ContainerDeserializer : public detail::ContainerDeserializerSteps {
 public:
  using detail::ContainerDeserializerSteps::ContainerDeserializerSteps;
};

}  // namespace Kestrova
