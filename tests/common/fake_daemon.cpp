// A daemon made of fake modules. Each module prints one line per step on the standard output
// ("create 2", "configure 2", "start 2", "reconfigure 2", "stop 2", "destroy 2"), so a test
// that starts the program sees the order of the lifecycle. Environment:
//   FAKE_FAIL_CONSTRUCT=k  the constructor of module k throws
//   FAKE_FAIL_START=k      the Start of module k throws
//   FAKE_EXHAUST_START=k   the Start of module k throws std::bad_alloc, an exception that is
//                          not an Error
//   FAKE_REQUIRED_OPTION=n module 1 registers a required option "n" without a default
//   FAKE_STOP_AWAITS_SIGTERM=k  the Stop of module k, after its line, waits until a SIGTERM
//                          is pending for the process (without taking it), so that a test
//                          can land a signal inside the stop; "stop wait failed k" on a
//                          failure or after a minute
// A module's Reconfigure throws when the section holds an element "FailReconfigure<k>".
// A module instance pointer that is set before the application has created the modules, or
// still set once it is destroyed, prints "instance left k".
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/application.h"
#include "common/application_t.h"
#include "common/exception.h"
#include "common/program_options.h"
#include "common/signal_blocker.h"
#include "common/xmlloader.h"

namespace Kestrova {
namespace {

void Record(const std::string& step, int index) {
  std::printf("%s %d\n", step.c_str(), index);
  std::fflush(stdout);
}

bool Selected(const char* variable, int index) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::atoi(value) == index;
}

// A signalfd turns readable while the signal is pending and only a read would take it; the
// signal is blocked in every thread, so it stays pending for whoever comes next.
bool AwaitPendingSigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  const int descriptor = signalfd(-1, &set, SFD_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  pollfd ready{descriptor, POLLIN, 0};
  const bool pending = poll(&ready, 1, 60'000) == 1;
  close(descriptor);
  return pending;
}

template <int N>
class FakeModule : public Module<FakeModule<N>> {
 public:
  FakeModule() {
    Record(Module<FakeModule>::instance.load() == this ? "create" : "create-unpublished", N);
    if (Selected("FAKE_FAIL_CONSTRUCT", N)) {
      KESTROVA_THROW(0x980042, "Fake module %1% cannot be built.", N);
    }
    const char* required = std::getenv("FAKE_REQUIRED_OPTION");
    if (N == 1 && required != nullptr) {
      Module<ProgramOptionsModule>::instance.load()->AddOption(
          required, std::make_unique<Option>("a value the fake daemon needs"));
    }
  }

  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  ~FakeModule() override { Record("destroy", N); }

  void LoadConfiguration(const Xml::Section& /*section*/) override { Record("configure", N); }

  void Reconfigure(const Xml::Section& section) override {
    Record("reconfigure", N);
    if (Xml::HasFlag(section, "FailReconfigure" + std::to_string(N))) {
      KESTROVA_THROW(0x980043, "Fake module %1% cannot be reconfigured.", N);
    }
  }

  void Start() {
    Record("start", N);
    if (Selected("FAKE_FAIL_START", N)) {
      KESTROVA_THROW(0x980044, "Fake module %1% cannot start.", N);
    }
    if (Selected("FAKE_EXHAUST_START", N)) {
      throw std::bad_alloc();
    }
  }

  void Stop() {
    Record("stop", N);
    if (Selected("FAKE_STOP_AWAITS_SIGTERM", N) && !AwaitPendingSigterm()) {
      Record("stop wait failed", N);
    }
  }
};

using FakeApplication = ApplicationT<
    TypeList<ProgramOptionsModule, FakeModule<1>, FakeModule<2>, FakeModule<3>, FakeModule<4>>>;

template <int N>
void ReportLeftInstance() {
  if (Module<FakeModule<N>>::instance.load() != nullptr) {
    Record("instance left", N);
  }
}

void ReportLeftInstances() {
  ReportLeftInstance<1>();
  ReportLeftInstance<2>();
  ReportLeftInstance<3>();
  ReportLeftInstance<4>();
}

}  // namespace

void FillApplicationInfo(ApplicationInfo& info) {
  info.name = "Fake daemon";
  info.description = "Modules that print their lifecycle.";
  info.major = 2;
  info.minor = 5;
  info.build = 9;
  info.section_name = "FakeDaemon";
}

}  // namespace Kestrova

int main(int argc, char** argv) {
  // As in the server: the signals stay blocked until every module is stopped and destroyed.
  const Kestrova::SignalBlocker blocker;
  int status = 0;
  {
    Kestrova::FakeApplication application;
    Kestrova::ReportLeftInstances();
    status = Kestrova::Application::Execute(argc, argv);
  }
  Kestrova::ReportLeftInstances();
  return status;
}
