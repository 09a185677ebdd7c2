#pragma once

#include "common/application.h"
#include "common/application_t.h"
#include "common/process_limits.h"
#include "common/program_options.h"
#include "common/thread.h"
#include "logging_lib/log_writer.h"
#include "network/multiplexer.h"
#include "ssl/certificates_manager.h"
#include "ssl/server_connection_manager.h"
#include "statistics/statistic.h"

namespace Kestrova {

// What the server program says about itself, and the section of the configuration file it
// reads.
inline void FillFrontEndServerInfo(ApplicationInfo& info) {
  info.name = "Front end server";
  info.description = "Front end server service. Veltrum.";
  info.major = 1;
  info.minor = 7;
  info.build = 23;
  info.section_name = "FrontEndServer";
}

// The server's module list, in creation, configuration and start order, with `Later` modules
// after it: the server program puts the front-end server last, the demo program its demo
// acceptors, which mount nothing. The statistics module comes before every module whose
// objects count, so that it exists, and runs, whenever they post. The multiplexer comes after the
// pool, which runs its completions, so that it stops before the pool does. The connection manager
// listens once both certificate managers have started, and stops before them.
template <class... Later>
using FrontEndServerModules =
    TypeList<ProgramOptionsModule, ProcessLimits, LoggingLib::LogWriter, StatisticLib::Statistic,
             ThreadPool, Network::Multiplexer, Ssl::ServerCertificatesManager,
             Ssl::UniversalCertificatesManager, Ssl::ServerConnectionManager, Later...>;

}  // namespace Kestrova
