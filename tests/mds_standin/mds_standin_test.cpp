// The stand-in metadata server: its settings, its lock table rules (served in this process),
// and the program over TLS from the independent test client, with its journal and SIGHUP.
#include "tools/mds_standin/mds_standin.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scratch_dir_helper.h"
#include "common/thread_pool_helper.h"
#include "mds_standin/standin_process_helper.h"
#include "ssl/certificates_manager_helper.h"
#include "ssl/test_pki_helper.h"
#include "test_client/test_client.h"

namespace Kestrova::MdsStandin {
namespace {

using TestClient::Client;
using TestClient::Field;
using TestClient::Reader;
using TestClient::Response;
using TestClient::Writer;
using Testing::ProgramSection;
using Testing::StandinProcess;

constexpr unsigned long kFirst = 0x1122334400000001;

TEST(MdsStandinSettingsTest, ReadsEveryKeyAndRefusesMalformedOnes) {
  struct Row {
    const char* name;
    std::string inner;
    uint32_t code;  // 0: read
    // Null in the rows that expect a refusal; the loop below calls it only when the expected code
    // is 0.
    std::function<void(const Settings&)> check;
  };

  // A failure is type:code:count, where the code may be hexadecimal or decimal and a missing count
  // reads as -1. A text is split at its first equals sign, so a::b=x=1 gives the name a::b and the
  // text x=1. In the text, backslash n becomes a line break and a double backslash a single one,
  // while backslash t is refused. An empty text is allowed, an empty name is not.
  const Row rows[] = {
      {"defaults", "", 0,
       [](const Settings& s) {
         EXPECT_EQ(s.state, 2);
         EXPECT_FALSE(s.conflicts);
         EXPECT_TRUE(s.failures.empty());
         EXPECT_TRUE(s.delays.empty());
         EXPECT_TRUE(s.xinfo.empty());
         EXPECT_EQ(s.first_lock_id, kFirst);
         EXPECT_EQ(s.journal, "");
       }},
      {"every key",
       "<State>4</State><Conflicts/><Fail>LockFile:0x9800A5:3</Fail><Fail>GetState:17</Fail>"
       "<Delay>GetState:250</Delay><XInfo>a::b=x=1\\ny=2\\\\</XInfo><XInfo>a::c=</XInfo>"
       "<FirstLockId>0x10</FirstLockId><Journal>/j</Journal>",
       0,
       [](const Settings& s) {
         EXPECT_EQ(s.state, 4);
         EXPECT_TRUE(s.conflicts);
         // An assertion, not an expectation, because at() below would throw if the entry were
         // missing.
         ASSERT_EQ(s.failures.count("LockFile"), 1u);
         EXPECT_EQ(s.failures.at("LockFile").code, 0x9800A5u);
         EXPECT_EQ(s.failures.at("LockFile").count, 3);
         ASSERT_EQ(s.failures.count("GetState"), 1u);
         EXPECT_EQ(s.failures.at("GetState").code, 17u);
         EXPECT_EQ(s.failures.at("GetState").count, -1);
         EXPECT_EQ(s.delays.at("GetState"), std::chrono::milliseconds(250));
         EXPECT_EQ(s.xinfo,
                   (std::map<std::string, std::string>{{"a::b", "x=1\ny=2\\"}, {"a::c", ""}}));
         EXPECT_EQ(s.first_lock_id, 0x10u);
         EXPECT_EQ(s.journal, "/j");
       }},
      {"an unknown type", "<Fail>Open:5</Fail>", 0x9801FF, nullptr},
      {"a failure without a code", "<Fail>LockFile</Fail>", 0x9801FF, nullptr},
      {"a failure code 0", "<Fail>LockFile:0</Fail>", 0x9801FF, nullptr},
      {"a count that is no number", "<Fail>LockFile:5:x</Fail>", 0x9801FF, nullptr},
      {"a state above a byte", "<State>256</State>", 0x9801FF, nullptr},
      {"a negative state", "<State>-1</State>", 0x9801FF, nullptr},
      {"a delay without milliseconds", "<Delay>GetState</Delay>", 0x9801FF, nullptr},
      {"a text without a name", "<XInfo>=x</XInfo>", 0x9801FF, nullptr},
      {"a text with a stray backslash", "<XInfo>a=x\\t</XInfo>", 0x9801FF, nullptr},
      {"lock id 0, which means no lock", "<FirstLockId>0</FirstLockId>", 0x9801FF, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigned only when ReadSettings returns. After a refusal it keeps its initial values, which
    // nothing looks at.
    Settings settings;
    const Error error =
        InvokeCatchingError([&] { settings = ReadSettings(*ProgramSection(row.inner)); });
    EXPECT_EQ(error.GetCode(), row.code) << error.ToString();
    if (row.code == 0) {
      row.check(settings);
    }
  }
}

// Serves requests in this process; each answer is delivered on the serving thread.
class ServiceTest : public ::testing::Test {
 protected:
  // Hands the request to the service and returns the code of its answer. The local may be captured
  // by reference and read straight afterwards because the answer comes before Serve returns.
  template <class Request>
  uint32_t Serve(Service& service, Request& request) {
    // No row or check expects this value, so a request that was never answered shows up as a wrong
    // code.
    uint32_t code = 0xFFFFFFFF;
    service.Serve(request, [&code](const Error& error) { code = error.GetCode(); });
    return code;
  }

  // LockFile on `service`; the granted id in `granted`.
  uint32_t Lock(Service& service, const std::string& name, unsigned long lock, unsigned char level,
                unsigned long* granted = nullptr) {
    // Filled member by member, the way a request looks after the server has read it. Lock 0 asks
    // for a new lock; any other id asks to renew that one, possibly at another level.
    MdsRequests::LockFile request;
    request.name = name;
    request.lock = lock;
    request.level = level;
    const uint32_t code = Serve(service, request);
    if (granted != nullptr) {
      *granted = request.granted;
    }
    return code;
  }

  // GetLockInfo: the code, and the level in `level`.
  uint32_t Level(Service& service, const std::string& name, unsigned long lock,
                 int* level = nullptr) {
    MdsRequests::GetLockInfo request;
    request.name = name;
    request.lock = lock;
    const uint32_t code = Serve(service, request);
    // Copied whatever the code is, so callers look at the level only after a request they expect
    // to succeed.
    if (level != nullptr) {
      *level = request.level;
    }
    return code;
  }

  uint32_t Unlock(Service& service, const std::string& name, unsigned long lock) {
    MdsRequests::UnlockFile request;
    request.name = name;
    request.lock = lock;
    return Serve(service, request);
  }
};

TEST_F(ServiceTest, LocksAreGrantedRenewedCheckedAndReleasedByIdAndName) {
  // Default settings: conflicts are off, and ids count up by one from kFirst. That is why the
  // exclusive lock below is granted beside the first one and gets kFirst + 1.
  Service service{Settings{}};
  unsigned long first = 0;
  unsigned long second = 0;
  int level = -1;
  ASSERT_EQ(Lock(service, "a::b", 0, 1, &first), 0u);
  EXPECT_EQ(first, kFirst);
  ASSERT_EQ(Lock(service, "a::b", 0, 2, &second), 0u) << "conflicts are off";
  EXPECT_EQ(second, kFirst + 1);

  struct Row {
    const char* name;
    // A function, not a stored result, because the steps have to run one after another inside the
    // loop, each on the lock table its predecessors left.
    std::function<uint32_t()> step;
    uint32_t code;
  };

  unsigned long renewed = 0;
  // The order matters. The first lock is taken at level 1, renewed to 2, refused under a wrong
  // name or id, and then released; the last two rows need it gone. Name and id must both match,
  // with one exception: releasing an id that is not in the table succeeds, while releasing a held
  // id under another name gives 0x9800A1.
  const Row rows[] = {
      {"the level of a held lock", [&] { return Level(service, "a::b", first, &level); }, 0},
      {"a renewal keeps the id and takes the new level",
       [&] { return Lock(service, "a::b", first, 2, &renewed); }, 0},
      {"the renewed level", [&] { return Level(service, "a::b", first, &level); }, 0},
      {"a renewal under another name", [&] { return Lock(service, "a::c", first, 1); }, 0x9800A1},
      {"a renewal of an unknown id", [&] { return Lock(service, "a::b", 77, 1); }, 0x9800A1},
      {"the level under another name", [&] { return Level(service, "a::c", first); }, 0x9800A1},
      {"the level of an unknown id", [&] { return Level(service, "a::b", 77); }, 0x9800A1},
      {"unlocking under another name", [&] { return Unlock(service, "a::c", first); }, 0x9800A1},
      {"unlocking", [&] { return Unlock(service, "a::b", first); }, 0},
      {"the lock is gone", [&] { return Level(service, "a::b", first); }, 0x9800A1},
      {"unlocking an unknown id succeeds", [&] { return Unlock(service, "a::b", first); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.step(), row.code);
  }
  EXPECT_EQ(renewed, first);
  // Written twice: 1 by the first row and 2 after the renewal. The later level queries pass no
  // pointer and leave it alone.
  EXPECT_EQ(level, 2);
}

TEST_F(ServiceTest, ConflictsRefuseASecondLockUnlessBothAreShared) {
  Settings settings;
  settings.conflicts = true;
  Service service{settings};
  unsigned long shared = 0;
  // Level 0 is a shared lock, 1 a normal one and 2 an exclusive one. Two level 0 locks can stand
  // side by side; the level 1 request after them is refused although both holders are merely
  // shared.
  ASSERT_EQ(Lock(service, "a::b", 0, 0, &shared), 0u);
  EXPECT_EQ(Lock(service, "a::b", 0, 0), 0u) << "shared beside shared";
  EXPECT_EQ(Lock(service, "a::b", 0, 1), 0x9800A0u);
  EXPECT_EQ(Lock(service, "a::c", 0, 2), 0u) << "another name";
  // The lock being renewed and the second shared lock, whose id was not kept, are both on a::b.
  // Raising the first to exclusive therefore collides with the second.
  EXPECT_EQ(Lock(service, "a::b", shared, 2), 0x9800A0u) << "a renewal meets the other one";
}

TEST_F(ServiceTest, RenameMovesTheLockAndExtendedOpenCanDropTheOthers) {
  Settings settings;
  settings.conflicts = true;
  Service service{settings};
  unsigned long lock = 0;
  ASSERT_EQ(Lock(service, "a::b", 0, 2, &lock), 0u);

  MdsRequests::RenameFileOverwrite rename;
  // The lock is held on a::b, so naming a::c as the source is refused. The lock is unchanged by
  // that, and the same request succeeds once its source is corrected.
  rename.source = "a::c";
  rename.destination = "a::d";
  rename.lock = lock;
  EXPECT_EQ(Serve(service, rename), 0x9800A1u) << "not held on the source";
  rename.source = "a::b";
  EXPECT_EQ(Serve(service, rename), 0u);
  // The id stays the same and only its name changes: it is unknown under a::b and valid under
  // a::d.
  EXPECT_EQ(Level(service, "a::b", lock), 0x9800A1u);
  EXPECT_EQ(Level(service, "a::d", lock), 0u);

  MdsRequests::ExtendedOpenCreate open;
  open.name = "a::d";
  open.flags = 1;
  open.lock_type = 1;
  EXPECT_EQ(Serve(service, open), 0x9800A0u) << "the renamed lock is in the way";
  // With this flag the lock in the way is dropped and the open is granted. The conflict setting is
  // still on, so it is the flag alone that turns the refusal above into a success.
  open.flags = 1 | MdsRequests::kReplaceLocks;
  EXPECT_EQ(Serve(service, open), 0u);
  // The id directly after the first one: neither the refused rename nor the refused open used one
  // up.
  EXPECT_EQ(open.granted, kFirst + 1);
  EXPECT_EQ(Level(service, "a::d", lock), 0x9800A1u) << "dropped";
  int level = -1;
  EXPECT_EQ(Level(service, "a::d", open.granted, &level), 0u);
  // The new lock takes its level from lock_type, here 1.
  EXPECT_EQ(level, 1);
}

// A rename over a name another client holds replaces the file that client locked: with
// Conflicts it is refused as a delete's lock of that name is, and the mover's lock stays put.
TEST_F(ServiceTest, RenameOverANameLockedByAnotherIsRefusedWithConflicts) {
  struct Row {
    const char* name;
    bool conflicts;
    int held;  // the level another client holds the destination at; -1 for none
    bool own;  // the rename carries a lock of its own on the source (else lock 0)
    uint32_t code;
  };

  // The mover's own lock is exclusive and on the source, so it says nothing about the destination.
  // Even a shared lock there is enough for a refusal, and a rename with lock 0 is refused just the
  // same. With conflicts off the rename goes through over an exclusive lock.
  const Row rows[] = {
      {"over a normal lock", true, 1, true, 0x9800A0},
      {"over an exclusive lock", true, 2, true, 0x9800A0},
      {"over a shared lock, as a delete of it", true, 0, true, 0x9800A0},
      {"lock 0 over an exclusive lock", true, 2, false, 0x9800A0},
      {"onto a name nobody holds", true, -1, true, 0},
      {"without Conflicts", false, 2, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settings settings;
    settings.conflicts = row.conflicts;
    Service service{settings};
    // Stays 0 in the row where nobody holds the destination, and is not queried there.
    unsigned long other = 0;
    if (row.held >= 0) {
      ASSERT_EQ(Lock(service, "a::d", 0, static_cast<unsigned char>(row.held), &other), 0u);
    }
    unsigned long mover = 0;
    // Source and destination are different names, so this lock is granted beside the other one
    // even with conflicts on. Without a lock of its own the rename carries 0.
    if (row.own) {
      ASSERT_EQ(Lock(service, "a::s", 0, 2, &mover), 0u);
    }
    MdsRequests::RenameFileOverwrite rename;
    rename.source = "a::s";
    rename.destination = "a::d";
    rename.lock = mover;
    EXPECT_EQ(Serve(service, rename), row.code);
    if (row.own) {
      // Moved with a rename that was granted, left on the source by a refused one.
      EXPECT_EQ(Level(service, row.code == 0 ? "a::d" : "a::s", mover), 0u);
    }
    // Checked after a granted rename too: without conflicts both locks end up on a::d, and the
    // holder's id must still be found there next to the mover's.
    if (row.held >= 0) {
      EXPECT_EQ(Level(service, "a::d", other), 0u) << "the holder keeps its lock";
    }
  }
}

TEST_F(ServiceTest, AnswersStateTextsAndConfiguredFailures) {
  Settings settings;
  // Differs from the default state 2, so the answer has to come from the settings.
  settings.state = 4;
  settings.xinfo["a::b"] = "x=1\n";
  settings.failures["UnlockFile"] = Settings::Failure{0x980123, 2};
  Service service{settings};

  MdsRequests::GetState state;
  EXPECT_EQ(Serve(service, state), 0u);
  EXPECT_EQ(static_cast<int>(state.state), 4);

  MdsRequests::GetFileXInfo xinfo;
  xinfo.name = "a::b";
  EXPECT_EQ(Serve(service, xinfo), 0u);
  EXPECT_EQ(xinfo.xData, "x=1\n");
  xinfo.name = "a::c";
  // A name with no configured text is answered with an error, not with an empty text.
  EXPECT_EQ(Serve(service, xinfo), 0x980028u);

  // Id 5 was never granted, and releasing an unknown id succeeds. The two errors can therefore
  // come only from the configured failure, and the 0 of the third call shows that its count has
  // run out.
  EXPECT_EQ(Unlock(service, "a::b", 5), 0x980123u);
  EXPECT_EQ(Unlock(service, "a::b", 5), 0x980123u);
  EXPECT_EQ(Unlock(service, "a::b", 5), 0u) << "two failures, as configured";
}

// The program, from outside, over TLS.
class MdsStandinProcessTest : public ::testing::Test {
 protected:
  // The shape lists the fields of the expected answer body, since the answer itself carries no
  // type. An empty result means that sending or receiving failed, and the callers then print the
  // client's last error.
  std::optional<Response> Ask(Client& client, uint64_t type, const std::string& body,
                              const TestClient::Shape& shape) {
    if (!client.Send(type, body, shape)) {
      return std::nullopt;
    }
    return client.Receive();
  }

  // Presents a client certificate and its key from the test PKI. On failure it returns false and
  // the reason is in LastError.
  bool Connect(Client& client, const StandinProcess& standin) {
    TestClient::TlsOptions options;
    options.certificate_file = Testing::TestPkiPath("client_owner1.crt");
    options.key_file = Testing::TestPkiPath("client_owner1.key");
    return client.ConnectTls("127.0.0.1", standin.Port(), options);
  }

  ScratchDir directory_;
};

TEST_F(MdsStandinProcessTest, AnswersOverTlsJournalsEachRequestAndRereadsItsKeysOnSighup) {
  // State 1 is not the default 2, so the first answer shows that the program has read its
  // configuration.
  StandinProcess standin(directory_, "standin", "<State>1</State>");
  ASSERT_TRUE(standin.Started());
  Client client;
  ASSERT_TRUE(Connect(client, standin)) << client.LastError();

  std::optional<Response> state = Ask(client, MdsRequests::kGetStateId, "", {Field::U8});
  ASSERT_TRUE(state) << client.LastError();
  EXPECT_EQ(state->code, 0u);
  EXPECT_EQ(state->body, Writer().U8(1).Bytes());

  // Two zero transaction words, the name, lock 0 for a new lock, level 2 and a closing zero word.
  // The same bytes are sent three times, so the differing answers come from the state of the
  // server.
  const std::string lock_body = Writer().U64(0).U64(0).String("a::b").U64(0).U8(2).U64(0).Bytes();
  std::optional<Response> locked = Ask(client, MdsRequests::kLockFileId, lock_body, {Field::U64});
  ASSERT_TRUE(locked) << client.LastError();
  EXPECT_EQ(locked->code, 0u);
  EXPECT_EQ(locked->body, Writer().U64(kFirst).Bytes()) << "all 64 bits of the id";

  // Promoted, and told to fail the next lock once.
  ASSERT_TRUE(standin.Reload("<State>2</State><Fail>LockFile:0x9800A5:1</Fail>"));
  state = Ask(client, MdsRequests::kGetStateId, "", {Field::U8});
  ASSERT_TRUE(state) << client.LastError();
  EXPECT_EQ(state->body, Writer().U8(2).Bytes());
  locked = Ask(client, MdsRequests::kLockFileId, lock_body, {Field::U64});
  ASSERT_TRUE(locked) << client.LastError();
  EXPECT_EQ(locked->code, 0x9800A5u);
  // The single configured failure is used up, so this request is granted. It gets kFirst + 1: the
  // failed one took no id, and the reload did not start the count again. Conflicts are off, so the
  // exclusive lock already held on the name does not stand in the way.
  locked = Ask(client, MdsRequests::kLockFileId, lock_body, {Field::U64});
  ASSERT_TRUE(locked) << client.LastError();
  EXPECT_EQ(locked->code, 0u);
  EXPECT_EQ(locked->body, Writer().U64(kFirst + 1).Bytes()) << "the table survived the reload";

  // Every answer was journaled before it was sent.
  EXPECT_EQ(standin.JournalLines(),
            (std::vector<std::string>{
                "GetState -> 0x0 state=1",
                "LockFile name='a::b' lock=0x0 level=2 -> 0x0 lock=0x1122334400000001",
                "GetState -> 0x0 state=2",
                "LockFile name='a::b' lock=0x0 level=2 -> 0x9800a5",
                "LockFile name='a::b' lock=0x0 level=2 -> 0x0 lock=0x1122334400000002",
            }));
  EXPECT_EQ(standin.Stop(), 0);
}

}  // namespace
}  // namespace Kestrova::MdsStandin
