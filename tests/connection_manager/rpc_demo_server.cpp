// The demo RPC server as a program of its own, for the test client's command line and the
// benchmarks: plain TCP on the endpoint given, the demo request types, and a clean stop on
// SIGINT or SIGTERM.
//
//   rpc_demo_server <host:port>[,<host:port>...] [pool threads] [multiplexer units]
//
// Prints "Listening on <host:port>." for each endpoint once it accepts (the port the system
// chose for port 0) and "Stopped." after its stop. Several endpoints let the system's own
// client, which keeps one connection per endpoint, open several connections to one server.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "demo_server_helper.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/multiplexer.h"

namespace {

using Kestrova::Xml::Section;

std::shared_ptr<Section> AddChild(const std::shared_ptr<Section>& parent, const std::string& name,
                                  const std::string& text = "") {
  auto child = std::make_shared<Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

// How long an idle client connection stays open, and the deadline of each read and write.
constexpr std::chrono::seconds kKeepConnectionTime{60};
constexpr std::chrono::seconds kRequestTimeout{30};

int Run(const std::string& endpoints_text, const std::string& pool_threads,
        const std::string& units) {
  using namespace Kestrova;

  // Before any thread exists, so that every thread inherits the mask and the signals reach
  // the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<Network::EndPoint> endpoints;
  for (std::size_t from = 0; from <= endpoints_text.size();) {
    const std::size_t comma = std::min(endpoints_text.find(',', from), endpoints_text.size());
    const std::string text = endpoints_text.substr(from, comma - from);
    endpoints.emplace_back(text);
    if (endpoints.back().GetLength() == 0) {
      std::cerr << "Not an endpoint: " << text << "\n";
      return 2;
    }
    from = comma + 1;
  }

  auto program = std::make_shared<Section>("FrontEndServer", nullptr);
  AddChild(program, "ThreadCount", pool_threads);
  auto options = AddChild(program, "NetworkOptions");
  AddChild(options, "ThreadCount", units);
  AddChild(AddChild(options, "InterruptTimeout"), "Milliseconds", "100");

  ThreadPool pool;
  pool.LoadConfiguration(*program);
  Network::Multiplexer multiplexer;
  multiplexer.LoadConfiguration(*program);
  Network::AsyncStream::SetDefaultTimeout(
      static_cast<uint64_t>(std::chrono::nanoseconds(kRequestTimeout).count()));
  Testing::DemoConnectionManager manager(std::move(endpoints),
                                         std::chrono::nanoseconds(kKeepConnectionTime).count());
  ConnectionManagerImpl::SetKeepConnectionTime(
      std::chrono::nanoseconds(kKeepConnectionTime).count());

  pool.Start();
  multiplexer.Start();
  int status = 0;
  try {
    manager.Listen();
    Testing::RegisterDemoRequests(manager);
    for (const Network::EndPoint& local : manager.GetLocalEndPointsForTest()) {
      std::cout << "Listening on " << local.ToString() << ".\n";
    }
    std::cout << std::flush;
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    manager.Stop();
    std::cout << "Stopped." << std::endl;
  } catch (const Error& error) {
    std::cerr << error.ToString() << std::endl;
    status = 1;
  }
  multiplexer.Stop();
  pool.Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "Usage: " << argv[0]
              << " <host:port>[,<host:port>...] [pool threads] [multiplexer units]\n";
    return 2;
  }
  try {
    return Run(argv[1], argc > 2 ? argv[2] : "4", argc > 3 ? argv[3] : "1");
  } catch (const Kestrova::Error& error) {
    std::cerr << error.ToString() << std::endl;
    return 1;
  }
}
