/*
 * Answers the handshake within one object, which holds both the client's fields and the reply's.
 * The constructor installs a handler that runs Start; Start logs the client's fields, fills the
 * reply fields from the application's info and the feature list, and finishes through the stored
 * completion.
 */
#include "gateway/handshake.h"

#include <algorithm>
#include <utility>

#include "common/application.h"
#include "connection_manager/ties.h"
#include "logging_lib/severity.h"
#include "statistics/flow_names.h"

namespace Kestrova::FesRequests {
namespace {

// The features the server offers; what each stands for is the clients' business.
const std::vector<uint16_t>& ServerFeatures() {
  static const std::vector<uint16_t> kFeatures = {2, 3, 4};
  return kFeatures;
}

}  // namespace

void Handshake::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, token, client_version, version1, version2, version3, client_data);
}

void Handshake::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, server_name, major, minor, build, features, redirect_format, redirect);
}

std::vector<unsigned char> MakeFeatureBitmap(const std::vector<uint16_t>& numbers) {
  // The largest element is dereferenced below, which an empty list does not have.
  if (numbers.empty()) {
    return {};
  }
  const uint16_t largest = *std::max_element(numbers.begin(), numbers.end());
  // Sized by the largest number, not the count: 7 gives 15 / 8 = 1 byte, 8 gives 16 / 8 = 2.
  std::vector<unsigned char> bitmap((static_cast<std::size_t>(largest) + 8) / 8, 0);
  for (const uint16_t number : numbers) {
    // Features 2, 3 and 4 add 0x04, 0x08 and 0x10 to byte 0. With OR, order and duplicates make no
    // difference.
    bitmap[number / 8] |= static_cast<unsigned char>(1U << (number % 8));
  }
  return bitmap;
}

HandshakeCommand::HandshakeCommand(std::shared_ptr<FesUserDataManager> user_data)
    : counter_(MakeCommandCounter(StatisticLib::FlowNames::kHandshakeCommand)) {
  // Captures plain `this`, as shared_from_this() cannot work inside a constructor.
  SetHandler(Handler([this, user_data = std::move(user_data)](const Completion& done) {
    Start(done, user_data);
  }));
}

void HandshakeCommand::Start(const CommandCompletion& done,
                             const std::shared_ptr<FesUserDataManager>& user_data) {
  done_ = done;
  if (!EnterCommand(ticket_, done_)) {
    return;
  }
  try {
    AddContext(MakeCommandContext(KESTROVA_TEXT("Handshake#%x1%"), NextCommandNumber()));
    KESTROVA_LOG(*this, LoggingLib::kEvent,
                 "Peer: %1%. Certificate: 0x%x2%. Email: '%3%'. Client version: %4%, ver "
                 "%5%.%6%.%7%. Token: '%8%'",
                 user_data->GetPeer(), user_data->GetCertificateSerial(), user_data->GetEmail(),
                 client_version, version1, version2, version3, token);
    // The program's identity, as the "version" option prints it.
    const Application* application = Application::GetInstance();
    KESTROVA_ASSERT(application != nullptr);
    const ApplicationInfo info = application->GetApplicationInfo();
    server_name = info.name;
    major = info.major;
    minor = info.minor;
    build = info.build;
    features = MakeFeatureBitmap(ServerFeatures());
  } catch (const Error& error) {
    FinishCommand(done_, error);
    return;
  }
  // Outside the try block, so an Error thrown while finishing cannot lead to a second answer from
  // the catch.
  FinishCommand(done_);
}

}  // namespace Kestrova::FesRequests
