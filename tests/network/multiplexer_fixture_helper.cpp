#include "multiplexer_fixture_helper.h"

#include <string>

#include "common/xmlloader.h"
#include "network/async_stream.h"

namespace Kestrova::Network::Testing {
namespace {

std::shared_ptr<Xml::Section> AddChild(const std::shared_ptr<Xml::Section>& parent,
                                       const std::string& name, const std::string& text = "") {
  auto child = std::make_shared<Xml::Section>(name, parent);
  child->AppendText(text);
  parent->AddChild(child);
  return child;
}

}  // namespace

StartedMultiplexer::StartedMultiplexer(std::size_t unit_count)
    : multiplexer_(std::make_unique<Multiplexer>()) {
  auto program = std::make_shared<Xml::Section>("FrontEndServer", nullptr);
  auto options = AddChild(program, "NetworkOptions");
  AddChild(options, "ThreadCount", std::to_string(unit_count));
  auto interrupt = AddChild(options, "InterruptTimeout");
  AddChild(interrupt, "Milliseconds", std::to_string(kInterruptTimeout.count()));
  multiplexer_->LoadConfiguration(*program);
  multiplexer_->Start();
}

StartedMultiplexer::~StartedMultiplexer() {
  Stop();
}

void StartedMultiplexer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    multiplexer_->Stop();
  }
}

NetworkEnvironment::NetworkEnvironment(std::chrono::nanoseconds default_timeout,
                                       std::size_t pool_threads, std::size_t unit_count)
    : pool_(pool_threads), multiplexer_(unit_count) {
  AsyncStream::SetDefaultTimeout(static_cast<uint64_t>(default_timeout.count()));
}

NetworkEnvironment::~NetworkEnvironment() {
  // In the process's order: the multiplexer stops, the pool runs what the stop posted and its
  // workers end, and only then is either destroyed. A socket that a late completion drops
  // tells the multiplexer that it closes its descriptor, so the multiplexer must still exist.
  multiplexer_.Stop();
  pool_.Stop();
  // Back to the process start's value, for whatever runs next in this process.
  AsyncStream::SetDefaultTimeout(0);
}

}  // namespace Kestrova::Network::Testing
