/*
 * Runs one request through a supervisor whose connector is a fake, and reads the invoke id out of
 * the bytes of the first write.
 */
#include <memory>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/thread_pool_helper.h"
#include "connection_manager/fake_connector_helper.h"
#include "connection_manager/request_dispatcher.h"
#include "connection_manager/test_request_helper.h"
#include "network/end_point.h"

namespace Kestrova {
namespace {

// Alone in its program: no other request of the process may have taken an id before.
TEST(InvokeIdTest, FirstIdOfTheProcessIsOne) {
  Testing::Outcomes outcomes;
  Testing::FakeConnector connector;
  Testing::StartedThreadPool pool(2);
  auto supervisor =
      std::make_shared<ShortRequestSupervisor>(Network::EndPoint("127.0.0.1:1"), &connector);
  ShortRequestSupervisor::DisconnectedState::Enter(*supervisor);
  supervisor->ExecuteRequest(std::make_shared<Testing::EmptyRequest>(), outcomes.Completion(0));
  // Write 0 is looked at only after this connection attempt is completed.
  connector.Finish(0);
  ASSERT_EQ(connector.Stream(0)->WaitForWrites(1), 1U);
  EXPECT_EQ(Testing::InvokeIdOf(connector.Stream(0)->Writes()[0]), 1U);
  // No response is ever fed to the stream, so this shutdown is what brings the single completion
  // awaited below.
  supervisor->Shutdown(KESTROVA_ERROR(0x980009, "Connection manager finished job."));
  EXPECT_EQ(outcomes.WaitFor(1), 1U);
}

}  // namespace
}  // namespace Kestrova
