#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/trace.h"

namespace Kestrova::LoggingLib {

namespace detail {

// How a parameter is kept (see Trace::detail::StoreParam); strings become std::string there.
template <class T>
using StoredParam = decltype(Trace::detail::StoreParam(std::declval<T>()));

template <class T>
constexpr bool kIsStringParam = std::is_same_v<StoredParam<T>, std::string>;

// A string parameter kept as bytes in the arguments' own storage.
struct InlineString {
  uint32_t offset;
  uint32_t length;
};

template <class T>
using InlineParam = std::conditional_t<kIsStringParam<T>, InlineString, StoredParam<T>>;

// The characters of a string parameter; a null C string is empty, as in a feeder.
template <class T>
std::string_view StringParamView(const T& value) noexcept {
  if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* text = value;
    return text != nullptr ? std::string_view(text) : std::string_view();
  } else {
    return std::string_view(value);
  }
}

}  // namespace detail

// The copies of a log call's arguments, kept inside the message itself when they fit: then
// a queued message owns no heap memory of its own, and the writer thread, which destroys it,
// frees nothing that the calling thread allocated. Strings are kept as their bytes beside the
// other values (the writer rebuilds each as a std::string when it renders the message).
// Arguments that do not fit, or whose copies could throw when moved, are kept in a feeder on
// the heap as before.
//
// Moved, never copied; a move carries the copies into the new object (the message is built on
// the calling thread and then moved into its queue slot). Feeding renders nothing and changes
// nothing, so it may be done any number of times.
// NOLINTBEGIN(cppcoreguidelines-pro-type-member-init): the storage is raw on purpose, built by
// Keep and by the move
class LogArguments {
 public:
  // Room for the copies and the string bytes of one message: a path of a hundred characters, a
  // few numbers and an error stay inline, and a queued message fills six cache lines.
  static constexpr std::size_t kCapacity = 256;

  // No arguments.
  LogArguments() noexcept = default;

  // Copies `args` (as a feeder would: Trace::detail::StoreParam). Throws whatever a copy throws;
  // nothing is kept then.
  template <class First, class... Rest>
  explicit LogArguments(First&& first, Rest&&... rest) {
    Keep(std::forward<First>(first), std::forward<Rest>(rest)...);
  }

  LogArguments(LogArguments&& other) noexcept
      : operations_(std::exchange(other.operations_, nullptr)), used_(other.used_) {
    if (operations_ != nullptr) {
      operations_->relocate(other.storage_, storage_, used_);
    }
  }

  LogArguments(const LogArguments&) = delete;
  LogArguments& operator=(const LogArguments&) = delete;
  LogArguments& operator=(LogArguments&&) = delete;

  ~LogArguments() {
    if (operations_ != nullptr) {
      operations_->destroy(storage_);
    }
  }

  bool IsEmpty() const noexcept { return operations_ == nullptr; }

  // Whether the copies live in this object (for tests).
  bool IsInline() const noexcept { return operations_ != nullptr && operations_->is_inline; }

  // Feeds the arguments, in order, to `parser` and returns their number (0 when empty).
  unsigned long Feed(Trace::Parser& parser) const {
    return operations_ != nullptr ? operations_->feed(storage_, parser) : 0;
  }

 private:
  struct Operations {
    // Moves the copies from one storage into another (raw) one and destroys the source's;
    // `used` is the number of bytes the first storage holds.
    void (*relocate)(unsigned char* from, unsigned char* to, std::size_t used) noexcept;
    void (*destroy)(unsigned char* storage) noexcept;
    unsigned long (*feed)(const unsigned char* storage, Trace::Parser& parser);
    bool is_inline;
  };

  template <class Kept>
  static constexpr bool kFitsInline =
      sizeof(Kept) <= kCapacity &&  // NOLINT(misc-redundant-expression): false for some Kept
      alignof(Kept) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<Kept>;

  template <class... Args>
  void Keep(Args&&... args) {
    using Kept = std::tuple<detail::InlineParam<Args>...>;
    if constexpr (kFitsInline<Kept>) {
      std::size_t string_bytes = 0;
      ((string_bytes += StringBytes(args)), ...);
      if (string_bytes <= kCapacity - sizeof(Kept)) {
        std::size_t offset = sizeof(Kept);
        // A braced list is evaluated from left to right, so the strings' bytes follow each
        // other in argument order.
        new (storage_) Kept{KeepOne(std::forward<Args>(args), offset)...};
        used_ = static_cast<uint32_t>(offset);
        operations_ = &kInlineOperations<Kept>;
        return;
      }
    }
    new (storage_) Trace::ParamsFeeder(Trace::MakeFeeder(std::forward<Args>(args)...));
    operations_ = &kHeapOperations;
  }

  template <class T>
  static std::size_t StringBytes(const T& value) noexcept {
    if constexpr (detail::kIsStringParam<const T&>) {
      return detail::StringParamView(value).size();
    } else {
      return 0;
    }
  }

  template <class T>
  detail::InlineParam<T&&> KeepOne(T&& value, std::size_t& offset) {
    if constexpr (detail::kIsStringParam<T&&>) {
      const std::string_view text = detail::StringParamView(value);
      if (!text.empty()) {
        std::memcpy(storage_ + offset, text.data(), text.size());
      }
      const detail::InlineString kept{static_cast<uint32_t>(offset),
                                      static_cast<uint32_t>(text.size())};
      offset += text.size();
      return kept;
    } else {
      return Trace::detail::StoreParam(std::forward<T>(value));
    }
  }

  template <class T>
  static void PutOne(Trace::Parser& parser, const unsigned char* storage, const T& value) {
    if constexpr (std::is_same_v<T, detail::InlineString>) {
      parser.Put(std::string(reinterpret_cast<const char*>(storage) + value.offset, value.length));
    } else {
      parser.Put(value);
    }
  }

  template <class Kept>
  static const Kept& KeptIn(const unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<const Kept*>(storage));
  }

  template <class Kept>
  static Kept& KeptIn(unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<Kept*>(storage));
  }

  template <class Kept>
  static constexpr Operations kInlineOperations = {
      [](unsigned char* from, unsigned char* to, std::size_t used) noexcept {
        auto& source = KeptIn<Kept>(from);
        new (to) Kept(std::move(source));
        std::destroy_at(&source);
        std::memcpy(to + sizeof(Kept), from + sizeof(Kept), used - sizeof(Kept));
      },
      [](unsigned char* storage) noexcept { std::destroy_at(&KeptIn<Kept>(storage)); },
      [](const unsigned char* storage, Trace::Parser& parser) -> unsigned long {
        std::apply(
            [storage, &parser](const auto&... value) { (PutOne(parser, storage, value), ...); },
            KeptIn<Kept>(storage));
        return std::tuple_size_v<Kept>;
      },
      true};

  static constexpr Operations kHeapOperations = {
      // NOLINTNEXTLINE(readability-non-const-parameter): the feeder is built in `to`
      [](unsigned char* from, unsigned char* to, std::size_t /*used*/) noexcept {
        auto& source = KeptIn<Trace::ParamsFeeder>(from);
        new (to) Trace::ParamsFeeder(std::move(source));
        std::destroy_at(&source);
      },
      [](unsigned char* storage) noexcept {
        std::destroy_at(&KeptIn<Trace::ParamsFeeder>(storage));
      },
      [](const unsigned char* storage, Trace::Parser& parser) -> unsigned long {
        return KeptIn<Trace::ParamsFeeder>(storage)(parser);
      },
      false};

  const Operations* operations_ = nullptr;
  // Bytes of the storage in use (the kept values and the string bytes after them), inline only.
  uint32_t used_ = 0;
  alignas(std::max_align_t) unsigned char storage_[kCapacity];
};

// NOLINTEND(cppcoreguidelines-pro-type-member-init)

}  // namespace Kestrova::LoggingLib
