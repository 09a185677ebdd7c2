// The front-end server module: its settings, and the load, mount, unmount and unload of the
// plug-in with the call gate between them.
#include "gateway/front_end_server.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/completion.h"
#include "common/scratch_dir_helper.h"
#include "common/thread_pool_helper.h"
#include "logging_lib/section_builder_helper.h"
#include "logging_lib/severity.h"
#include "logging_lib/syslog_capture_helper.h"

namespace Kestrova {
namespace {

using TestSupport::BuildSection;
using TestSupport::Element;
using TestSupport::SyslogCapture;
using namespace std::chrono_literals;

constexpr char kPlugin[] = KESTROVA_TEST_PLUGIN;
constexpr char kPluginWithoutUmount[] = KESTROVA_TEST_PLUGIN_NO_UMOUNT;
constexpr char kStandin[] = KESTROVA_STANDIN;

// The program's section holding `children`.
std::shared_ptr<Xml::Section> Section(std::vector<Element> children) {
  return BuildSection({"FrontEndServer", "", std::move(children)});
}

// The error a call throws, or success.
template <class Call>
Error Raised(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return {};
}

// ----- Settings -------------------------------------------------------------------------------

TEST(FrontendServerSettingsTest, LoadsDefaultsAndEveryKey) {
  FrontendServer server;
  EXPECT_EQ(server.GetSettings(), nullptr);
  server.LoadConfiguration(*Section({{"FesfsPluginPath", "/p/lib.so"}}));
  const std::shared_ptr<const FrontendServer::SettingsType> defaults = server.GetSettings();
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->FesfsPluginPath, "/p/lib.so");
  EXPECT_EQ(defaults->FesfsParams, "");
  EXPECT_EQ(defaults->FlushTimeout, 0ns);
  EXPECT_EQ(defaults->SampleSize, 0x200000U);
  EXPECT_EQ(defaults->LocksTimeout, 300s);

  server.LoadConfiguration(*Section({{"FesfsPluginPath", "/q/lib.so"},
                                     {"FesfsParams", "root=/r;threads=2"},
                                     {"FlushTimeout", "", {{"Milliseconds", "250"}}},
                                     {"SampleSize", "", {{"K", "4096"}}},
                                     {"LocksTimeout", "", {{"Minutes", "2"}, {"Seconds", "5"}}}}));
  const std::shared_ptr<const FrontendServer::SettingsType> loaded = server.GetSettings();
  EXPECT_EQ(loaded->FesfsPluginPath, "/q/lib.so");
  EXPECT_EQ(loaded->FesfsParams, "root=/r;threads=2");
  EXPECT_EQ(loaded->FlushTimeout, 250ms);
  EXPECT_EQ(loaded->SampleSize, 4'194'304U);
  EXPECT_EQ(loaded->LocksTimeout, 125s);
  // A reader's copy never changes under it.
  EXPECT_EQ(defaults->FesfsPluginPath, "/p/lib.so");
  EXPECT_EQ(defaults->SampleSize, 0x200000U);
}

TEST(FrontendServerSettingsTest, SampleSizeTakesADecimalKFromOneTo1048575) {
  struct Row {
    const char* k;
    uint32_t bytes;  // 0: refused with 0x9801FF naming "SampleSize"
  };

  const Row rows[] = {
      {"1", 1024},
      {"4096", 4'194'304},
      {" \t12 \n", 12'288},
      // The largest sample a frame can carry in whole KiB: 0x3FFFFC00 bytes.
      {"1048575", 1'048'575U << 10},
      // 1 GiB samples no longer fit a frame's 30-bit size.
      {"1048576", 0},
      {"4194303", 0},
      // Each of these would give 0 bytes, or is no decimal number.
      {"0", 0},
      {"4194304", 0},
      {"8388608", 0},
      {"99999999999999999999", 0},
      {"abc", 0},
      {"12x", 0},
      {"", 0},
      {" ", 0},
      {"-1", 0},
      {"+5", 0},
      {"1 2", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("K '") + row.k + "'");
    FrontendServer server;
    server.LoadConfiguration(*Section({{"FesfsPluginPath", "p"}}));
    const Error error = Raised([&] {
      server.Reconfigure(
          *Section({{"SampleSize", "", {{"K", row.k}}}, {"LocksTimeout", "", {{"Seconds", "9"}}}}));
    });
    if (row.bytes != 0) {
      EXPECT_EQ(error.GetCode(), 0U) << error.ToString();
      EXPECT_EQ(server.GetSettings()->SampleSize, row.bytes);
      EXPECT_EQ(server.GetSettings()->LocksTimeout, 9s);
      continue;
    }
    EXPECT_EQ(error.GetCode(), 0x9801FFU);
    EXPECT_TRUE(error.ToString().ends_with("The check parameter SampleSize ended with error."))
        << error.ToString();
    // Raised before the swap: nothing of the file took effect.
    EXPECT_EQ(server.GetSettings()->SampleSize, 0x200000U);
    EXPECT_EQ(server.GetSettings()->LocksTimeout, 300s);
  }
}

TEST(FrontendServerSettingsTest, MissingElementsAreRefusedBeforeAnythingChanges) {
  struct Row {
    const char* name;
    bool reload;  // Reconfigure, else LoadConfiguration
    std::vector<Element> children;
    uint32_t code;
    const char* text;
  };

  const Row rows[] = {
      {"no plug-in path",
       false,
       {{"FesfsParams", "x"}, {"LocksTimeout", "", {{"Seconds", "1"}}}},
       0x98001B,
       "No such tag name: FesfsPluginPath."},
      {"sample size without K",
       true,
       {{"LocksTimeout", "", {{"Seconds", "1"}}}, {"SampleSize", "", {{"k", "5"}}}},
       0x98001B,
       "No such tag name: K."},
      {"duration without a unit",
       true,
       {{"LocksTimeout", "", {{"Seconds", "1"}}}, {"FlushTimeout", "5"}},
       0x9801FF,
       "Use Seconds/Milliseconds/... tags."},
      // A negative sum would be no read deadline for an append, and an append per message.
      {"a negative flush time-out",
       true,
       {{"LocksTimeout", "", {{"Seconds", "1"}}},
        {"FlushTimeout", "", {{"Seconds", "1"}, {"Milliseconds", "-1001"}}}},
       0x9801FF,
       "The check parameter FlushTimeout ended with error."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrontendServer server;
    server.LoadConfiguration(*Section({{"FesfsPluginPath", "first"}, {"FesfsParams", "p"}}));
    const Error error = Raised([&] {
      if (row.reload) {
        server.Reconfigure(*Section(row.children));
      } else {
        server.LoadConfiguration(*Section(row.children));
      }
    });
    EXPECT_EQ(error.GetCode(), row.code);
    EXPECT_TRUE(error.ToString().ends_with(row.text)) << error.ToString();
    EXPECT_EQ(server.GetSettings()->FesfsPluginPath, "first");
    EXPECT_EQ(server.GetSettings()->FesfsParams, "p");
    EXPECT_EQ(server.GetSettings()->LocksTimeout, 300s);
  }
}

TEST(FrontendServerSettingsTest, AReloadChangesOnlyWhatItNamesAndNeverThePlugin) {
  FrontendServer server;
  server.LoadConfiguration(*Section({{"FesfsPluginPath", "/p/one.so"},
                                     {"FesfsParams", "a=1"},
                                     {"FlushTimeout", "", {{"Seconds", "3"}}},
                                     {"SampleSize", "", {{"K", "64"}}}}));
  // The file now names another plug-in, has no FlushTimeout and changes LocksTimeout.
  server.Reconfigure(*Section({{"FesfsPluginPath", "/p/two.so"},
                               {"FesfsParams", "b=2"},
                               {"LocksTimeout", "", {{"Seconds", "10"}}}}));
  const std::shared_ptr<const FrontendServer::SettingsType> settings = server.GetSettings();
  EXPECT_EQ(settings->FesfsPluginPath, "/p/one.so");
  EXPECT_EQ(settings->FesfsParams, "a=1");
  EXPECT_EQ(settings->FlushTimeout, 3s);
  EXPECT_EQ(settings->SampleSize, 65'536U);
  EXPECT_EQ(settings->LocksTimeout, 10s);
}

// ----- Start and stop -------------------------------------------------------------------------

// Whether the plug-in file is loaded in this process.
bool IsLoaded(const char* path) {
  void* const handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

// The test functions of a loaded test plug-in; holds the file loaded while it lives.
class PluginControl {
 public:
  explicit PluginControl(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {}

  PluginControl(const PluginControl&) = delete;
  PluginControl& operator=(const PluginControl&) = delete;

  ~PluginControl() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }

  bool IsLoaded() const { return handle_ != nullptr; }

  int Operations() const { return Call("fesfs_test_operations"); }

  int Umounts() const { return Call("fesfs_test_umounts"); }

  int Held() const { return Call("fesfs_test_held"); }

  int Release() const { return Call("fesfs_test_release"); }

 private:
  int Call(const char* name) const {
    if (handle_ == nullptr) {
      ADD_FAILURE() << "the plug-in is not loaded";
      return -1;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym gives an address only
    const auto function = reinterpret_cast<int (*)()>(dlsym(handle_, name));
    return function != nullptr ? function() : -1;
  }

  void* handle_;
};

// A started pool and a log writer sending every severity to the capture, then the module.
class FrontendServerStartTest : public TestSupport::CapturedSyslogTest {
 protected:
  void SetUp() override {
    CapturedSyslogTest::SetUp();
    StartEverySeverityWriter();
    pool_ = std::make_unique<Testing::StartedThreadPool>(2);
    server_ = std::make_unique<FrontendServer>();
  }

  void TearDown() override {
    server_.reset();
    pool_.reset();
    // A failed start, a failed unmount and a call that outlived the stop leave a plug-in loaded
    // on purpose; its module state (counters, held calls, unmount mode) would meet the next
    // row. Every call in it has ended by now, so the references the module dropped are
    // dropped here, and the next row loads a fresh copy.
    for (const char* path : {kPlugin, kPluginWithoutUmount, kStandin}) {
      Unload(path);
    }
    CapturedSyslogTest::TearDown();
  }

  static void Unload(const char* path) {
    for (int reference = 0; reference < 100; ++reference) {
      void* const handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
      if (handle == nullptr) {
        return;
      }
      // Ours, then one the module left.
      dlclose(handle);
      dlclose(handle);
    }
    ADD_FAILURE() << path << " stays loaded";
  }

  void Configure(const std::string& plugin, const std::string& params) {
    server_->LoadConfiguration(*Section({{"FesfsPluginPath", plugin}, {"FesfsParams", params}}));
  }

  // A stat through the gate of `path`, returning its error once its continuation has run.
  Error Stat(const std::string& path) {
    const fesfs_mount_t mount = server_->GetFesfs();
    Error result;
    Testing::CountDown finished(1);
    fesfs_stat_t stat{};
    CallFesfs(
        [&](const Error& error) {
          result = error;
          finished.Arrive();
        },
        [&](fesfs_done_t function, void* context) {
          mount.ops->stat(mount.fs, path.c_str(), &stat, function, context);
        });
    EXPECT_TRUE(finished.Wait());
    return result;
  }

  // Whether a line `text` was logged at `severity`.
  static bool Logged(const std::string& text, uint8_t severity) {
    if (!SyslogCapture::Get().WaitForText(text)) {
      return false;
    }
    for (const TestSupport::SyslogLine& line : SyslogCapture::Get().Lines()) {
      if (line.text == text) {
        return line.priority == LoggingLib::StyleOf(severity).syslog_priority;
      }
    }
    return false;
  }

  // Whether a line starting with `head` was logged.
  static bool LoggedStarting(const std::string& head) {
    return SyslogCapture::Get().WaitForTextStarting(head);
  }

  std::unique_ptr<Testing::StartedThreadPool> pool_;
  std::unique_ptr<FrontendServer> server_;
};

TEST_F(FrontendServerStartTest, MountsServesThroughTheGateUnmountsAndUnloads) {
  Configure(kPlugin, "");
  server_->Start();
  EXPECT_TRUE(Logged("Started. Built: Mar  3 2017/14:41:17", LoggingLib::kRaredump));
  EXPECT_EQ(server_->GetFesfs().fs, 1U);
  EXPECT_NE(server_->GetFesfs().ops, nullptr);
  EXPECT_TRUE(GetFesfsCallGate().IsOpen());
  {
    const PluginControl plugin(kPlugin);
    const int before = plugin.Operations();
    EXPECT_EQ(Stat("/a").GetCode(), 0U);
    EXPECT_EQ(plugin.Operations(), before + 1);
    EXPECT_EQ(plugin.Umounts(), 0);
  }

  server_->Stop();
  EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
  EXPECT_FALSE(GetFesfsCallGate().IsOpen());
  EXPECT_FALSE(IsLoaded(kPlugin));
  // Nothing logged a failure.
  for (const TestSupport::SyslogLine& line : SyslogCapture::Get().Lines()) {
    EXPECT_NE(line.priority, LoggingLib::StyleOf(LoggingLib::kMajor).syslog_priority) << line.text;
  }
}

TEST_F(FrontendServerStartTest, AStartThatCannotLoadOrMountRaisesAndOpensNothing) {
  struct Row {
    const char* name;
    std::string plugin;
    std::string params;
    uint32_t code;
    std::string text;
  };

  const Row rows[] = {
      {"missing file", "/nonexistent/libnothing.so", "", 0x980073,
       "Fesfs plugin load error: {/nonexistent/libnothing.so: cannot open shared object file: No "
       "such file or directory}"},
      {"no fesfs_mount", "libm.so.6", "", 0x980073, "Can't locate fesfs_mount: {"},
      {"mount fails", kPlugin, "mount=" + std::to_string(FESFS_STATUS_NO_ENTRY), 0x980028,
       "fesfs error: No such file or directory"},
      {"mount fails with the plug-in's own status", kPlugin, "mount=5", 0x980071,
       "fesfs error: 0x5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_ = std::make_unique<FrontendServer>();
    Configure(row.plugin, row.params);
    const Error error = Raised([&] { server_->Start(); });
    EXPECT_EQ(error.GetCode(), row.code);
    const std::string text = error.ToString();
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    if (row.code == 0x980073) {
      EXPECT_STREQ(error.GetFunction().GetText(), "Start");
    }
    EXPECT_FALSE(GetFesfsCallGate().IsOpen());
    EXPECT_EQ(server_->GetFesfs().fs, 0U);
  }
  // A failed start leaves the plug-in loaded: the application does not stop a module whose
  // start failed.
  EXPECT_TRUE(IsLoaded(kPlugin));
}

TEST_F(FrontendServerStartTest, APluginWithoutUmountIsStillUnloaded) {
  Configure(kPluginWithoutUmount, "");
  server_->Start();
  server_->Stop();
  EXPECT_TRUE(LoggedStarting("Can't locate fesfs_umount: {"));
  EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
  EXPECT_FALSE(IsLoaded(kPluginWithoutUmount));
}

TEST_F(FrontendServerStartTest, AMountThatLeftTheHandleZeroIsNotUnmountedButUnloaded) {
  Configure(kPlugin, "fs=0");
  server_->Start();
  EXPECT_EQ(server_->GetFesfs().fs, 0U);
  int umounts = 0;
  {
    const PluginControl plugin(kPlugin);
    umounts = plugin.Umounts();
  }
  // The unload resets the module's counters, so the stop is watched through the gate and the
  // unload itself: had it unmounted, the count would have risen before the unload.
  server_->Stop();
  EXPECT_EQ(umounts, 0);
  EXPECT_FALSE(IsLoaded(kPlugin));
  EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
}

TEST_F(FrontendServerStartTest, AFailedUnmountKeepsThePluginLoaded) {
  Configure(kPlugin, "umount=7");
  server_->Start();
  server_->Stop();
  EXPECT_TRUE(LoggedStarting("fesfs_umount error: {E:980071: "));
  EXPECT_TRUE(Logged("The fesfs plugin stays loaded.", LoggingLib::kMajor));
  EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
  EXPECT_TRUE(IsLoaded(kPlugin));
}

// A call in the plug-in when the stop begins ends before the unmount, and a call made while
// the stop waits for it never reaches the plug-in: it is canceled.
TEST_F(FrontendServerStartTest, TheStopWaitsForTheCallsInThePluginAndCancelsNewOnes) {
  Configure(kPlugin, "");
  server_->Start();
  const PluginControl plugin(kPlugin);
  Error held_result = KESTROVA_ERROR(0x980001, "not yet");
  Testing::CountDown held_finished(1);
  const fesfs_mount_t mount = server_->GetFesfs();
  fesfs_stat_t stat{};
  CallFesfs(
      [&](const Error& error) {
        held_result = error;
        held_finished.Arrive();
      },
      [&](fesfs_done_t function, void* context) {
        mount.ops->stat(mount.fs, "/hold", &stat, function, context);
      });
  ASSERT_EQ(plugin.Held(), 1);
  const int operations = plugin.Operations();

  std::thread stopper([this] { server_->Stop(); });
  // The stop closes the gate first thing; then it waits for the held call.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (GetFesfsCallGate().IsOpen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const Error late = Stat("/a");
  EXPECT_EQ(late.GetCode(), 0x980009U);
  EXPECT_TRUE(late.ToString().ends_with("Canceled.")) << late.ToString();
  EXPECT_EQ(plugin.Operations(), operations);
  EXPECT_EQ(plugin.Umounts(), 0);

  EXPECT_EQ(plugin.Release(), 1);
  stopper.join();
  ASSERT_TRUE(held_finished.Wait());
  EXPECT_EQ(held_result.GetCode(), 0U);
  EXPECT_EQ(plugin.Umounts(), 1);
  EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
}

TEST_F(FrontendServerStartTest, ACallThatNeverEndsBoundsTheStopAndKeepsThePluginLoaded) {
  struct Row {
    const char* name;
    const char* params;
    const char* stuck;  // a stat path held in the plug-in, or null
    const char* line;
  };

  const Row rows[] = {
      {"a stat in the plug-in", "", "/hold", "1 fesfs calls still running after the stop's wait."},
      {"an unmount that never ends", "umount=hold", nullptr,
       "fesfs_umount did not complete within the stop's wait."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyslogCapture::Get().Reset();
    server_ = std::make_unique<FrontendServer>();
    server_->SetStopWaitForTest(50ms);
    Configure(kPlugin, row.params);
    server_->Start();
    const PluginControl plugin(kPlugin);
    const int umounts = plugin.Umounts();
    Testing::CountDown finished(1);
    if (row.stuck != nullptr) {
      const fesfs_mount_t mount = server_->GetFesfs();
      auto stat = std::make_shared<fesfs_stat_t>();
      CallFesfs([&finished, stat](const Error& /*error*/) { finished.Arrive(); },
                [&](fesfs_done_t function, void* context) {
                  mount.ops->stat(mount.fs, row.stuck, stat.get(), function, context);
                });
    } else {
      finished.Arrive();
    }
    server_->Stop();
    EXPECT_TRUE(Logged(row.line, LoggingLib::kMajor));
    EXPECT_TRUE(Logged("The fesfs plugin stays loaded.", LoggingLib::kMajor));
    EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
    EXPECT_TRUE(IsLoaded(kPlugin));
    // The unmount was made all the same.
    EXPECT_EQ(plugin.Umounts(), umounts + 1);
    // What the plug-in ends late still reaches its continuation.
    EXPECT_EQ(plugin.Release(), 1);
    EXPECT_TRUE(finished.Wait());
    EXPECT_EQ(GetFesfsCallGate().WaitForCalls(Clock::now() + 30s), 0U);
  }
}

// ----- With the stand-in plug-in ---------------------------------------------------------------

// The operation names of the stand-in's journal, one per line, in the order of the calls.
std::vector<std::string> JournalOperations(const std::string& journal) {
  std::vector<std::string> operations;
  std::ifstream file(journal);
  for (std::string line; std::getline(file, line);) {
    const std::size_t start = line.find("op=");
    if (start != std::string::npos) {
      operations.push_back(line.substr(start + 3, line.find(' ', start) - start - 3));
    }
  }
  return operations;
}

TEST_F(FrontendServerStartTest, AStandinWithoutItsRootFailsTheMount) {
  const ScratchDir scratch;
  Configure(kStandin, "root=" + scratch.PathOf("missing") + ";journal=" + scratch.PathOf("j"));
  const Error error = Raised([&] { server_->Start(); });
  EXPECT_EQ(error.GetCode(), 0x980028U) << error.ToString();
  EXPECT_TRUE(error.ToString().ends_with("fesfs error: No such file or directory"));
  EXPECT_FALSE(GetFesfsCallGate().IsOpen());
}

// A delayed stat in the stand-in when the stop begins ends before the unmount; a stat made
// once the stop has begun never reaches the stand-in.
TEST_F(FrontendServerStartTest, TheStandinFinishesADelayedCallBeforeItsUnmount) {
  const ScratchDir scratch;
  ASSERT_TRUE(std::filesystem::create_directory(scratch.PathOf("root")));
  const std::string journal = scratch.PathOf("journal");
  Configure(kStandin,
            "root=" + scratch.PathOf("root") + ";journal=" + journal + ";threads=2;delay=stat:300");
  server_->Start();
  ASSERT_NE(server_->GetFesfs().fs, 0U);
  const fesfs_mount_t mount = server_->GetFesfs();
  // A folder made through the gate under a name made for the plug-in.
  Error made = KESTROVA_ERROR(0x980001, "not yet");
  Testing::CountDown mkdir_finished(1);
  const std::string folder = MakeFesfsPath("owner1::a");
  CallFesfs(
      [&](const Error& error) {
        made = error;
        mkdir_finished.Arrive();
      },
      [&](fesfs_done_t function, void* context) {
        mount.ops->mkdir(mount.fs, folder.c_str(), function, context);
      });
  ASSERT_TRUE(mkdir_finished.Wait());
  EXPECT_EQ(made.GetCode(), 0x980028U) << made.ToString();  // no parent "owner1"
  EXPECT_EQ(Stat("/").GetCode(), 0U);

  Error delayed = KESTROVA_ERROR(0x980001, "not yet");
  Testing::CountDown delayed_finished(1);
  fesfs_stat_t stat{};
  CallFesfs(
      [&](const Error& error) {
        delayed = error;
        delayed_finished.Arrive();
      },
      [&](fesfs_done_t function, void* context) {
        mount.ops->stat(mount.fs, "/nothing", &stat, function, context);
      });
  std::thread stopper([this] { server_->Stop(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (GetFesfsCallGate().IsOpen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Stat("/late").GetCode(), 0x980009U);
  stopper.join();
  ASSERT_TRUE(delayed_finished.Wait());
  EXPECT_EQ(delayed.GetCode(), 0x980028U) << delayed.ToString();
  EXPECT_EQ(JournalOperations(journal),
            (std::vector<std::string>{"mount", "mkdir", "stat", "stat", "umount"}));
  EXPECT_FALSE(IsLoaded(kStandin));
  EXPECT_TRUE(Logged("Stopped.", LoggingLib::kRaredump));
}

}  // namespace
}  // namespace Kestrova
