// The server program with the demo request types in place of the file commands: the same
// modules, configuration and signals as the server, and a last module that registers the
// demo types on the connection manager once it listens. For end-to-end tests and benchmarks
// over TLS.
#include "common/signal_blocker.h"
#include "connection_manager/demo_server_helper.h"
#include "gateway/front_end_server_modules.h"
#include "ssl/tls_heap.h"

namespace Kestrova {

// Registers the demo request types on the connection manager at its start.
class DemoRequestsModule : public Module<DemoRequestsModule> {
 public:
  DemoRequestsModule() = default;
  DemoRequestsModule(const DemoRequestsModule&) = delete;
  DemoRequestsModule& operator=(const DemoRequestsModule&) = delete;
  ~DemoRequestsModule() override = default;

  static void Start() {
    Ssl::ServerConnectionManager& manager = *Ssl::ServerConnectionManager::instance.load();
    Testing::RegisterDemoRequests(manager);
    manager.StartServing();
  }

  // The acceptors go with the connection manager; the delayed requests end here, so that
  // none holds the manager's stop, which comes next.
  static void Stop() {
    if (Ssl::ServerConnectionManager* const manager =
            Ssl::ServerConnectionManager::instance.load()) {
      Testing::CancelDemoRequests(*manager);
    }
  }
};

void FillApplicationInfo(ApplicationInfo& info) {
  FillFrontEndServerInfo(info);
  info.name = "Front end server demo";
}

using FrontEndServerDemoApplication = ApplicationT<FrontEndServerModules<DemoRequestsModule>>;

}  // namespace Kestrova

int main(int argc, char** argv) {
  Kestrova::Ssl::UseSystemHeapForTlsLibrary();
  const Kestrova::SignalBlocker blocker;
  Kestrova::FrontEndServerDemoApplication application;
  return Kestrova::Application::Execute(argc, argv);
}
