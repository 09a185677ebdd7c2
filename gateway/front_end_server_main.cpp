// The program entry of the front-end file server.
#include "common/live_heap_log.h"
#include "common/signal_blocker.h"
#include "gateway/front_end_server.h"
#include "gateway/front_end_server_modules.h"
#include "mds_catcher/mds_catcher.h"
#include "ssl/tls_heap.h"

namespace Kestrova {

using FrontEndServerApplication = ApplicationT<FrontEndServerModules<MdsCatcher, FrontendServer>>;

}  // namespace Kestrova

int main(int argc, char** argv) {
  // Before anything else touches the TLS library, which takes its allocator only then.
  Kestrova::Ssl::UseSystemHeapForTlsLibrary();
  // Keeps the signals blocked until the application object, and with it every module, is
  // gone: a termination signal during the final stop must not kill the process half-way.
  const Kestrova::SignalBlocker blocker;
  // Its writer starts with the signals blocked, as every other thread, and outlives the
  // application, so that what the application's stop frees is logged too.
  const Kestrova::LiveHeapLog live_heap_log;
  Kestrova::FrontEndServerApplication application;
  return Kestrova::Application::Execute(argc, argv);
}
