#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace Kestrova {

// The deleter of a std::shared_ptr<T> (or std::shared_ptr<void>) whose control block owns a
// holder H besides the pointed object, for example an earlier token or the buffer that the
// object's bytes live in. When the last copy of the pointer goes, it releases the object
// first and the holder second, on the thread that let go. Weak pointers to the result keep
// neither alive.
//
//   std::shared_ptr<void> token(guard.get(),
//                               BindingToShared<ScopeGuard, std::shared_ptr<void>>(guard,
//                               previous));
template <class T, class H>
class BindingToShared {
 public:
  BindingToShared(std::shared_ptr<T> object, H holder)
      : object_(std::move(object)), holder_(std::move(holder)) {}

  // Called once by the control block with the pointer it owns.
  void operator()(T* /*pointer*/) noexcept {
    object_.reset();
    holder_.reset();
  }

 private:
  std::shared_ptr<T> object_;
  std::optional<H> holder_;
};

// The shared pointer to `object` whose control block also owns `holder` (see BindingToShared).
template <class T, class H>
std::shared_ptr<T> BindToShared(std::shared_ptr<T> object, H holder) {
  T* const pointer = object.get();
  return std::shared_ptr<T>(pointer, BindingToShared<T, H>(std::move(object), std::move(holder)));
}

}  // namespace Kestrova
