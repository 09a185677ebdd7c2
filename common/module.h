#pragma once

#include <atomic>

namespace Kestrova {

namespace Xml {
class Section;
}  // namespace Xml

// Base of every application module, with the module's own type as T.
//
// `instance` points to the one T object from the construction of this base until its
// destruction, so other threads reach the module through it without a lock. A module has no
// Start/Stop here: each module class has its own, called by the application by type; Start may
// throw, Stop must not and returns only when the module's threads have ended.
template <class T>
class Module {
 public:
  // Written only by this base's constructor and destructor; read by any thread.
  static inline std::atomic<T*> instance{nullptr};  // NOLINT(readability-identifier-naming)

  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Reads the module's keys from the program's section, once, before any module starts.
  virtual void LoadConfiguration(const Xml::Section& /*section*/) {}

  // Re-reads what the module can change while it runs; called on every SIGHUP.
  virtual void Reconfigure(const Xml::Section& /*section*/) {}

  virtual ~Module() { instance.store(nullptr); }

 protected:
  // Publishes the pointer while T is still being built: the conversion only adjusts the
  // address (T may name other bases first), which is why the vptr check is off here.
  __attribute__((no_sanitize("vptr"))) Module() { instance.store(static_cast<T*>(this)); }
};

}  // namespace Kestrova
