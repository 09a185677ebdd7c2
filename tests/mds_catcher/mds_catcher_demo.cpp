// The server's modules up to the metadata-server catcher, then a module that relays one demo
// request type to the catcher: a client names a metadata-server request and its fields, the
// relay sends it through MdsCatcher::ExecuteRequest and answers with its outcome. For
// end-to-end tests of the catcher against stand-in metadata servers.
//
// The relay request (type 0x00000000DE380001), each integer little-endian:
//
// | block    | fields                                                                       |
// |----------|------------------------------------------------------------------------------|
// | request  | u64 metadata request type id, string name, u64 lock, u8 level                |
// | response | u64 value (GetLockInfo: the level; LockFile: the lock id; others 0), string  |
// |          | text (GetFileXInfo: xData), only for code 0; any other code is the outcome's  |
//
// Relayed types: GetLockInfo, LockFile, UnlockFile and GetFileXInfo; others fail 0x98005C.
#include <memory>
#include <string>

#include "common/signal_blocker.h"
#include "connection_manager/ties.h"
#include "gateway/front_end_server_modules.h"
#include "logging_lib/log_context.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"
#include "mds_catcher/mds_catcher.h"
#include "mds_catcher/mds_requests.h"

namespace Kestrova {
namespace {

class RelayRequest : public BasicRequestT<0x00000000DE380001> {
 public:
  RelayRequest() {
    SetHandler([this](Completion completion) { Relay(std::move(completion)); });
  }

  void SerializeRequestBody(RequestTaskBase& task) override {
    SerializeFields(task, type, name, lock, level);
  }

  void SerializeResponseBody(RequestTaskBase& task) override { SerializeFields(task, value, text); }

 private:
  void Relay(Completion completion) {
    std::shared_ptr<BasicRequest> request;
    // The relay request outlives the relayed one's answer: the server holds it until its
    // completion, which comes after.
    switch (type) {
      case MdsRequests::kGetLockInfoId:
        request = std::make_shared<MdsRequests::GetLockInfo>(
            name, lock, [this](unsigned char answer) { value = answer; });
        break;
      case MdsRequests::kLockFileId:
        request = std::make_shared<MdsRequests::LockFile>(
            name, lock, level, [this](unsigned long answer) { value = answer; });
        break;
      case MdsRequests::kUnlockFileId:
        request = std::make_shared<MdsRequests::UnlockFile>(name, lock, [] {});
        break;
      case MdsRequests::kGetFileXInfoId:
        request = std::make_shared<MdsRequests::GetFileXInfo>(
            name,
            [this](const MdsRequests::XInfoTuple&, const std::string& answer) { text = answer; });
        break;
      default:
        completion(KESTROVA_ERROR(0x98005C, "Type 0x%x1% is not relayed.", type));
        return;
    }
    Module<MdsCatcher>::instance.load()->ExecuteRequest(std::move(request), std::move(completion));
  }

  unsigned long type = 0;
  std::string name;
  unsigned long lock = 0;
  unsigned char level = 0;
  unsigned long value = 0;
  std::string text;
};

// Registers the relay on the connection manager once the catcher has started.
class RelayModule : public Module<RelayModule>, public LoggingLib::LoggingClass {
 public:
  RelayModule() {
    AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("Relay"), nullptr));
  }

  RelayModule(const RelayModule&) = delete;
  RelayModule& operator=(const RelayModule&) = delete;
  ~RelayModule() override = default;

  void Start() {
    Ssl::ServerConnectionManager& manager = *Ssl::ServerConnectionManager::instance.load();
    manager.AddAcceptor(
        0x00000000DE380001, [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                       const std::weak_ptr<Dispatcher>& dispatcher) {
          manager.ExecuteServerRequest(stream, dispatcher, std::make_shared<RelayRequest>(),
                                       [](const Error&) {});
        });
    manager.StartServing();
    KESTROVA_LOG(*this, LoggingLib::kEvent, "Relay ready.");
  }

  static void Stop() {}
};

}  // namespace

void FillApplicationInfo(ApplicationInfo& info) {
  FillFrontEndServerInfo(info);
  info.name = "Metadata catcher demo";
}

using MdsCatcherDemoApplication = ApplicationT<FrontEndServerModules<MdsCatcher, RelayModule>>;

}  // namespace Kestrova

int main(int argc, char** argv) {
  const Kestrova::SignalBlocker blocker;
  Kestrova::MdsCatcherDemoApplication application;
  return Kestrova::Application::Execute(argc, argv);
}
