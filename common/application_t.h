#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/application.h"
#include "common/module.h"
#include "common/xmlloader.h"

namespace Kestrova {

// The list of module types, in creation, configuration and start order. Up to 17 modules.
template <class... Modules>
struct TypeList {
  static_assert(sizeof...(Modules) <= 17, "the module list holds at most 17 modules");
};

// Every module as a base part of one object: built in list order, destroyed in reverse.
template <class... Modules>
class GenerateHierarchy : public Modules... {};

template <class List>
class ApplicationT;

// The application over a fixed module list. Modules are created, configured, started and
// reconfigured in list order and stopped and destroyed in reverse; a failed start stops the
// modules already started, in reverse. A started module set is stopped exactly once, by Stop,
// a new CreateModules or the destructor, whichever comes first. Main thread only.
template <class... Modules>
class ApplicationT<TypeList<Modules...>> : public Application {
 public:
  ApplicationT() = default;
  ApplicationT(const ApplicationT&) = delete;
  ApplicationT& operator=(const ApplicationT&) = delete;

  ~ApplicationT() override { DestroyModules(); }

  void CreateModules() override {
    DestroyModules();
    // A throwing module constructor destroys the modules built before it (the hierarchy's
    // bases unwind in reverse) and leaves no module set.
    auto modules = std::make_unique<ModuleSet>();
    modules->modules = std::make_unique<GenerateHierarchy<Modules...>>();
    module_set_ = std::move(modules);
  }

  void Configure() override {
    const std::shared_ptr<Xml::Section> section = GetConfigSection();
    (LoadModuleConfiguration<Modules>(*section), ...);
  }

  void Reconfigure() override {
    const std::shared_ptr<Xml::Section> section = GetConfigSection();
    (ReconfigureModule<Modules>(*section), ...);
  }

  void Start(uint64_t /*count*/, char** /*args*/) override {
    auto marker = std::make_unique<RunningMarker>();
    std::size_t started = 0;
    try {
      for (const auto start : kStarts) {
        start();
        ++started;
      }
    } catch (...) {
      StopModules(started);
      throw;
    }
    marker->stop_count = kStops.size();
    module_set_->running = std::move(marker);
  }

  void Stop() override {
    if (module_set_) {
      module_set_->running.reset();
    }
  }

 private:
  using Step = void (*)();

  template <class T>
  static void StartModule() {
    Module<T>::instance.load()->Start();
  }

  template <class T>
  static void StopModule() {
    Module<T>::instance.load()->Stop();
  }

  static constexpr std::array<Step, sizeof...(Modules)> kStarts = {&StartModule<Modules>...};
  static constexpr std::array<Step, sizeof...(Modules)> kStops = {&StopModule<Modules>...};

  // Stops the first `count` modules, last first. Runs where no exception may escape: a
  // throwing Stop ends the process.
  static void StopModules(std::size_t count) noexcept {
    while (count > 0) {
      kStops[--count]();
    }
  }

  // Present while the modules run; releasing it is the stop pass.
  struct RunningMarker {
    RunningMarker() = default;
    RunningMarker(const RunningMarker&) = delete;
    RunningMarker& operator=(const RunningMarker&) = delete;

    ~RunningMarker() { StopModules(stop_count); }

    std::size_t stop_count = 0;
  };

  struct ModuleSet {
    ModuleSet() = default;
    ModuleSet(const ModuleSet&) = delete;
    ModuleSet& operator=(const ModuleSet&) = delete;

    // The stop pass runs before the modules are destroyed.
    ~ModuleSet() { running.reset(); }

    std::unique_ptr<GenerateHierarchy<Modules...>> modules;
    std::unique_ptr<RunningMarker> running;
  };

  template <class T>
  static void LoadModuleConfiguration(const Xml::Section& section) {
    // Every module is given its own copy of the program's section, so nothing one module does
    // with its section's own fields reaches the next one.
    const Xml::Section copy = section;  // NOLINT(performance-unnecessary-copy-initialization)
    Module<T>::instance.load()->LoadConfiguration(copy);
  }

  template <class T>
  static void ReconfigureModule(const Xml::Section& section) {
    // Its own copy for every module, as at start-up.
    const Xml::Section copy = section;  // NOLINT(performance-unnecessary-copy-initialization)
    Module<T>::instance.load()->Reconfigure(copy);
  }

  void DestroyModules() { module_set_.reset(); }

  std::unique_ptr<ModuleSet> module_set_;
};

}  // namespace Kestrova
