// The program entry of the front-end file server.
#include "common/application.h"
#include "common/application_t.h"
#include "common/process_limits.h"
#include "common/program_options.h"
#include "common/signal_blocker.h"
#include "common/thread.h"
#include "logging_lib/log_writer.h"
#include "network/multiplexer.h"
#include "statistics/statistic.h"

namespace Kestrova {

void FillApplicationInfo(ApplicationInfo& info) {
  info.name = "Front end server";
  info.description = "Front end server service. Veltrum.";
  info.major = 1;
  info.minor = 7;
  info.build = 23;
  info.section_name = "FrontEndServer";
}

// The module list, in creation, configuration and start order; the remaining modules of the
// server take their places as they are built. The statistics module comes before every module
// whose objects count, so that it exists, and runs, whenever they post. The multiplexer comes
// after the pool, which runs its completions, so that it stops before the pool does.
using FrontEndServerApplication =
    ApplicationT<TypeList<ProgramOptionsModule, ProcessLimits, LoggingLib::LogWriter,
                          StatisticLib::Statistic, ThreadPool, Network::Multiplexer>>;

}  // namespace Kestrova

int main(int argc, char** argv) {
  // Keeps the signals blocked until the application object, and with it every module, is
  // gone: a termination signal during the final stop must not kill the process half-way.
  const Kestrova::SignalBlocker blocker;
  Kestrova::FrontEndServerApplication application;
  return Kestrova::Application::Execute(argc, argv);
}
