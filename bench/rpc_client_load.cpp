// The short-request benchmark's load over the system's own RPC client: echo requests sent
// through ClientConnectionManagerImpl::ExecuteClientRequest to a server that registers the
// demo request types (tests/connection_manager/rpc_demo_server).
//
//   rpc_client_load <host:port>[,<host:port>...] <depth> [seconds] [payload bytes]
//                   [pool threads] [multiplexer units]
//
// The client keeps one connection per endpoint (one supervisor each), so N connections need N
// endpoints: the demo server listens on as many as it is given. Each endpoint keeps `depth`
// requests in flight for `seconds` (default 2), each completion sending the next; the payload
// (default 12 bytes) makes the same 16-byte body as test_client_cli's load mode. Pool threads
// default to 2, multiplexer units to 1. Prints one line:
//   requests=N requests_per_s=R p50_us=A p99_us=B
// Addresses are numeric; no name is ever looked up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/thread.h"
#include "common/xmlloader.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/connection_manager.h"
#include "connection_manager/demo_server_helper.h"
#include "network/async_stream.h"
#include "network/end_point.h"
#include "network/multiplexer.h"

namespace {

using Kestrova::Xml::Section;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::seconds kKeepConnectionTime{60};
constexpr std::chrono::seconds kRequestTimeout{30};
constexpr std::chrono::seconds kDrainBound{30};

std::shared_ptr<Section> AddChild(const std::shared_ptr<Section>& parent, const std::string& name,
                                  const std::string& text = "") {
  auto child = std::make_shared<Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

// What the completions of one endpoint's requests measured; they run on pool workers.
struct Connection {
  Kestrova::Network::EndPoint endpoint;
  std::mutex mutex;
  std::vector<uint32_t> latencies_us;
};

class Load {
 public:
  Load(Kestrova::ClientConnectionManagerImpl& manager, std::string payload,
       SteadyClock::time_point end)
      : manager_(manager), payload_(std::move(payload)), end_(end) {}

  void Send(Connection& connection) {
    auto request = std::make_shared<Kestrova::Testing::EchoRequest>();
    request->payload = payload_;
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    const SteadyClock::time_point sent_at = SteadyClock::now();
    manager_.ExecuteClientRequest(connection.endpoint, std::move(request),
                                  [this, &connection, sent_at](const Kestrova::Error& error) {
                                    OnCompleted(connection, sent_at, error);
                                  });
  }

  // Waits until every request has completed once the end has passed; false when they do not
  // within the bound.
  bool WaitUntilDrained() {
    std::unique_lock<std::mutex> lock(drain_mutex_);
    return drained_.wait_for(lock, kDrainBound,
                             [this] { return outstanding_.load(std::memory_order_acquire) == 0; });
  }

  bool Failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  void OnCompleted(Connection& connection, SteadyClock::time_point sent_at,
                   const Kestrova::Error& error) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (error) {
      if (!failed_.exchange(true, std::memory_order_relaxed)) {
        std::fprintf(stderr, "request failed: %s\n", error.ToString().c_str());
      }
    } else {
      const std::lock_guard<std::mutex> lock(connection.mutex);
      connection.latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at).count()));
    }
    if (now < end_ && !Failed()) {
      Send(connection);
    }
    // Release: the main thread reads the latencies once it sees zero.
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::lock_guard<std::mutex> lock(drain_mutex_);
      drained_.notify_all();
    }
  }

  Kestrova::ClientConnectionManagerImpl& manager_;
  const std::string payload_;
  const SteadyClock::time_point end_;
  std::atomic<uint64_t> outstanding_{0};
  std::atomic<bool> failed_{false};
  std::mutex drain_mutex_;
  std::condition_variable drained_;
};

int Run(const std::vector<std::string>& endpoint_texts, int depth, double seconds,
        std::size_t payload_size, const std::string& pool_threads, const std::string& units) {
  using namespace Kestrova;

  std::vector<Connection> connections(endpoint_texts.size());
  for (std::size_t i = 0; i < endpoint_texts.size(); ++i) {
    connections[i].endpoint = Network::EndPoint(endpoint_texts[i]);
    if (connections[i].endpoint.GetLength() == 0) {
      std::fprintf(stderr, "Not an endpoint: %s\n", endpoint_texts[i].c_str());
      return 2;
    }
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
  ConnectionManagerImpl::SetKeepConnectionTime(
      std::chrono::nanoseconds(kKeepConnectionTime).count());
  ClientConnectionManagerImpl manager;

  pool.Start();
  multiplexer.Start();
  ClientConnectionManagerImpl::SetCurrent(&manager);

  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point end = start + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(seconds));
  Load load(manager, std::string(payload_size, 'p'), end);
  for (Connection& connection : connections) {
    for (int k = 0; k < depth; ++k) {
      load.Send(connection);
    }
  }
  std::this_thread::sleep_until(end);
  const bool drained = load.WaitUntilDrained();
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (drained) {
    manager.StopClient();
  }
  multiplexer.Stop();
  pool.Stop();
  if (!drained) {
    // The manager cannot be destroyed with requests in flight.
    std::fprintf(stderr, "requests still in flight after %lld s\n",
                 static_cast<long long>(kDrainBound.count()));
    std::_Exit(1);
  }

  std::vector<uint32_t> latencies;
  for (Connection& connection : connections) {
    const std::lock_guard<std::mutex> lock(connection.mutex);
    latencies.insert(latencies.end(), connection.latencies_us.begin(),
                     connection.latencies_us.end());
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&latencies](double p) -> uint32_t {
    if (latencies.empty()) {
      return 0;
    }
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };
  std::printf("requests=%zu requests_per_s=%.0f p50_us=%u p99_us=%u\n", latencies.size(),
              static_cast<double>(latencies.size()) / elapsed, percentile(0.50), percentile(0.99));
  return load.Failed() ? 1 : 0;
}

std::vector<std::string> SplitEndpoints(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    parts.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return parts;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s <host:port>[,<host:port>...] <depth> [seconds] [payload bytes] "
               "[pool threads] [multiplexer units]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 7) {
    return Usage(argv[0]);
  }
  const int depth = std::atoi(argv[2]);
  const double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  const long payload = argc > 4 ? std::atol(argv[4]) : 12;
  if (depth < 1 || seconds <= 0 || payload < 0) {
    return Usage(argv[0]);
  }
  try {
    return Run(SplitEndpoints(argv[1]), depth, seconds, static_cast<std::size_t>(payload),
               argc > 5 ? argv[5] : "2", argc > 6 ? argv[6] : "1");
  } catch (const Kestrova::Error& error) {
    std::fprintf(stderr, "%s\n", error.ToString().c_str());
    return 1;
  }
}
