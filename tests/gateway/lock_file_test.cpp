// Client locks end to end: the real front_end_server over the stand-in plug-in and a stand-in
// metadata server process, driven over TLS by the independent test client, checked by the
// answers, both journals and the server's log lines.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/file_server_process_helper.h"

namespace Kestrova {
namespace {

using Testing::FileServerProcess;

TEST(LockFileTest, TheServerFindsTheStandinMetadataServerAsItsMain) {
  FileServerProcess server;
  server.UseMdsStandin();
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitForText("Main server found: '" + server.Mds().Address() + "'."))
      << server.Output();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(server.Mds().JournalLines().empty());
  EXPECT_EQ(server.MdsJournal("GetState").size(), server.Mds().JournalLines().size());
}

}  // namespace
}  // namespace Kestrova
