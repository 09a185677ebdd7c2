// The stand-in metadata server: the server's first nine modules (so it listens with TLS and
// logs, counts and reloads as the server does), then the stand-in's own module.
#include "common/signal_blocker.h"
#include "gateway/front_end_server_modules.h"
#include "tools/mds_standin/mds_standin.h"

namespace Kestrova {

void FillApplicationInfo(ApplicationInfo& info) {
  info.name = "Metadata server stand-in";
  info.description = "Answers metadata-server requests for tests and local runs.";
  info.major = 1;
  info.minor = 0;
  info.build = 1;
  info.section_name = "MdsStandin";
}

using MdsStandinApplication = ApplicationT<FrontEndServerModules<MdsStandin::MdsStandinModule>>;

}  // namespace Kestrova

int main(int argc, char** argv) {
  const Kestrova::SignalBlocker blocker;
  Kestrova::MdsStandinApplication application;
  return Kestrova::Application::Execute(argc, argv);
}
