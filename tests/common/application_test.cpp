// The application: its command-line checks in-process, and as a process the real server binary
// and a daemon made of fake modules (tests/common/fake_daemon.cpp) that prints its lifecycle.
#include "common/application.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/trace.h"
#include "spawned_program.h"

namespace Kestrova {
namespace {

using Testing::BinaryDirectory;
using Testing::SpawnedProgram;

// The command-line checks alone; no module list.
class CommandLineOnlyApplication : public Application {
 public:
  void CreateModules() override {}

  void Configure() override {}

  void Reconfigure() override {}
};

constexpr char kGoodConfiguration[] =
    "<KestrovaSystemConfiguration><FakeDaemon/></KestrovaSystemConfiguration>\n";

// A fresh working directory with a "config.xml", removed at the end.
class ApplicationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ = std::filesystem::current_path() /
                 (std::string("application_test_") + test->name() + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    WriteConfiguration(kGoodConfiguration);
  }

  void TearDown() override { std::filesystem::remove_all(directory_); }

  void WriteConfiguration(const std::string& text) const {
    std::ofstream(directory_ / "config.xml") << text;
  }

  std::string Daemon() const { return BinaryDirectory() + "/fake_daemon"; }

  std::string Directory() const { return directory_.string(); }

  // Lines of `steps` for modules `from` to `to` (both included, either direction).
  static std::string Steps(const std::string& step, int from, int to) {
    std::string lines;
    for (int k = from;; k += from <= to ? 1 : -1) {
      lines += step + " " + std::to_string(k) + "\n";
      if (k == to) {
        break;
      }
    }
    return lines;
  }

  std::filesystem::path directory_;
};

TEST_F(ApplicationProcessTest, CommandLine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output;
    const char* site;   // the start of the report: code and source file of the raise site
    const char* error;  // a part of the standard error text
  };

  constexpr char kWrongStyle[] =
      "Error in application main function: E:980007: common/application:";
  constexpr char kOpenFailed[] = "Error in application main function: E:980001: common/file_lx:";
  const Row rows[] = {
      {"version wins over garbage",
       {"-x", "--version", "--config-file=missing.xml"},
       0,
       "Fake daemon\nModules that print their lifecycle.\nVersion: 2.5 build 9\n",
       "",
       ""},
      {"wrong style",
       {"-x"},
       7,
       "",
       kWrongStyle,
       "(ProcessParameters) '-x' wrong style of command line: use only -- style."},
      {"two dashes alone",
       {"--"},
       7,
       "",
       kWrongStyle,
       "'--' wrong style of command line: use only -- style."},
      {"wrong style before help",
       {"--help", "x"},
       7,
       "",
       kWrongStyle,
       "'x' wrong style of command line"},
      {"repeated parameter",
       {"--x=1", "--x=2"},
       7,
       "",
       kWrongStyle,
       "(ProcessParameters) Wrong style of command line: use each parameter only once."},
      {"missing configuration file",
       {"--config-file=missing.xml"},
       1,
       Steps("create", 1, 4) + Steps("destroy", 4, 1),
       kOpenFailed,
       "Error on open file 'missing.xml'"},
      {"empty configuration path",
       {"--config-file="},
       1,
       Steps("create", 1, 4) + Steps("destroy", 4, 1),
       kOpenFailed,
       "Error on open file ''"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnedProgram daemon(Daemon(), row.args, Directory());
    EXPECT_EQ(daemon.Wait(), row.status) << daemon.Errors();
    EXPECT_EQ(daemon.Output(), row.output);
    EXPECT_TRUE(daemon.Errors().starts_with(row.site)) << daemon.Errors();
    EXPECT_NE(daemon.Errors().find(row.error), std::string::npos) << daemon.Errors();
  }
}

// The whole report line: code, source position and function of the error and of the system
// error nested in it, and the process status keeping the code's low byte.
TEST_F(ApplicationProcessTest, MissingConfigurationFileGivesOneReportLine) {
  SpawnedProgram daemon(Daemon(), {"--config-file=missing.xml"}, Directory());
  EXPECT_EQ(daemon.Wait(), 1);
  const std::string& errors = daemon.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_TRUE(errors.starts_with("Error in application main function: E:980001: ")) << errors;
  EXPECT_NE(errors.find(") Error on open file 'missing.xml' with flags 0x0: {E:2: "),
            std::string::npos)
      << errors;
  EXPECT_TRUE(errors.ends_with(") No such file or directory}.\n")) << errors;
}

TEST_F(ApplicationProcessTest, UsageNeedsNoConfiguration) {
  std::filesystem::remove(directory_ / "config.xml");
  for (const char* option : {"--help", "--usage"}) {
    SCOPED_TRACE(option);
    SpawnedProgram daemon(Daemon(), {option}, Directory());
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Errors();
    EXPECT_EQ(daemon.Output(),
              "Options: \n"
              "\t--config-file: path to configuration file [default: config.xml]\n"
              "\t--help: print usage of application [default: false]\n"
              "\t--usage: print usage of application [default: false]\n"
              "\t--version: print version of application [default: false]\n");
  }
}

TEST_F(ApplicationProcessTest, ConfigurationErrorsGiveTheirCode) {
  struct Row {
    const char* name;
    const char* configuration;
    int status;
    const char* error;
  };

  const Row rows[] = {
      {"no root element", "<Other><FakeDaemon/></Other>", 0x19,
       "(GetConfigSection) Can't load configuration file 'config.xml'."},
      {"no program section", "<KestrovaSystemConfiguration/>", 0x1B,
       "No such tag name: FakeDaemon."},
      {"bad XML", "<KestrovaSystemConfiguration>", 0x1C, "Bad XML."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteConfiguration(row.configuration);
    SpawnedProgram daemon(Daemon(), {}, Directory());
    EXPECT_EQ(daemon.Wait(), row.status);
    EXPECT_NE(daemon.Errors().find(row.error), std::string::npos) << daemon.Errors();
    // Created, never started, destroyed in reverse.
    EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("destroy", 4, 1));
  }
}

TEST_F(ApplicationProcessTest, TerminationSignalsStopEveryModuleOnce) {
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    SpawnedProgram daemon(Daemon(), {}, Directory());
    ASSERT_TRUE(daemon.WaitForLine("start 4")) << daemon.Output() << daemon.Errors();
    daemon.Signal(signal);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Errors();
    EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                   Steps("start", 1, 4) + Steps("stop", 4, 1) +
                                   Steps("destroy", 4, 1));
    EXPECT_EQ(daemon.Errors(), "");
  }
}

TEST_F(ApplicationProcessTest, HangUpReconfiguresEveryModule) {
  SpawnedProgram daemon(Daemon(), {}, Directory());
  ASSERT_TRUE(daemon.WaitForLine("start 4"));
  // SIGUSR1 is blocked and never taken by the wait: it stays pending while the daemon runs
  // and stops, and is dropped at the very end instead of spoiling the clean stop.
  daemon.Signal(SIGUSR1);
  daemon.Signal(SIGHUP);
  ASSERT_TRUE(daemon.WaitForLine("reconfigure 4"));
  daemon.Signal(SIGHUP);
  ASSERT_TRUE(daemon.WaitForLine("reconfigure 4"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Errors();
  EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                 Steps("start", 1, 4) + Steps("reconfigure", 1, 4) +
                                 Steps("reconfigure", 1, 4) + Steps("stop", 4, 1) +
                                 Steps("destroy", 4, 1));
}

// A clean stop exits 0 and ends, whatever else was sent: signals that the wait never takes,
// and a second termination signal that arrives while the modules stop, are dropped when the
// process unblocks its signals at the very end. Delivered then, they would turn the status
// into 138 or 143, or leave the stopped process hanging in state T.
TEST_F(ApplicationProcessTest, ACleanStopExitsZeroWhateverElseWasSent) {
  struct Row {
    const char* name;
    int before;              // sent while running, before the SIGTERM; 0 for none
    bool again_during_stop;  // a second SIGTERM once the modules have begun to stop
  };

  const Row rows[] = {
      {"SIGUSR1 then SIGTERM", SIGUSR1, false},
      {"SIGTSTP then SIGTERM", SIGTSTP, false},
      {"two SIGTERMs", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Module 4 then waits in its stop until the second SIGTERM is pending.
    const std::vector<std::string> environment =
        row.again_during_stop ? std::vector<std::string>{"FAKE_STOP_AWAITS_SIGTERM=4"}
                              : std::vector<std::string>{};
    SpawnedProgram daemon(Daemon(), {}, Directory(), environment);
    ASSERT_TRUE(daemon.WaitForLine("start 4")) << daemon.Output() << daemon.Errors();
    if (row.before != 0) {
      daemon.Signal(row.before);
    }
    daemon.Signal(SIGTERM);
    if (row.again_during_stop) {
      ASSERT_TRUE(daemon.WaitForLine("stop 4"));
      daemon.Signal(SIGTERM);
    }
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Errors();
    EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                   Steps("start", 1, 4) + Steps("stop", 4, 1) +
                                   Steps("destroy", 4, 1));
    EXPECT_EQ(daemon.Errors(), "");
  }
}

TEST_F(ApplicationProcessTest, FailedReconfigurationEndsTheDaemon) {
  struct Row {
    const char* name;
    const char* configuration;
    int status;
    std::string reconfigured;
  };

  const Row rows[] = {
      {"file made invalid", "<KestrovaSystemConfiguration><FakeDaemon>", 0x1C, ""},
      {"module 2 refuses",
       "<KestrovaSystemConfiguration><FakeDaemon><FailReconfigure2/></FakeDaemon>"
       "</KestrovaSystemConfiguration>",
       0x43, Steps("reconfigure", 1, 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteConfiguration(kGoodConfiguration);
    SpawnedProgram daemon(Daemon(), {}, Directory());
    ASSERT_TRUE(daemon.WaitForLine("start 4"));
    WriteConfiguration(row.configuration);
    daemon.Signal(SIGHUP);
    EXPECT_EQ(daemon.Wait(), row.status);
    EXPECT_NE(daemon.Errors().find("Error in application main function: "), std::string::npos)
        << daemon.Errors();
    EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                   Steps("start", 1, 4) + row.reconfigured + Steps("stop", 4, 1) +
                                   Steps("destroy", 4, 1));
  }
}

TEST_F(ApplicationProcessTest, FailedStartStopsOnlyTheModulesStartedBefore) {
  SpawnedProgram daemon(Daemon(), {}, Directory(), {"FAKE_FAIL_START=3"});
  EXPECT_EQ(daemon.Wait(), 0x44);
  EXPECT_NE(daemon.Errors().find("Fake module 3 cannot start."), std::string::npos);
  EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                 Steps("start", 1, 3) + Steps("stop", 2, 1) +
                                 Steps("destroy", 4, 1));
}

// An exception that is not an Error (memory exhausted, a thread that cannot be created) exits
// with -1 and prints its own description alone, after the same rollback.
TEST_F(ApplicationProcessTest, OtherExceptionsExitWithMinusOneAndTheirOwnText) {
  SpawnedProgram daemon(Daemon(), {}, Directory(), {"FAKE_EXHAUST_START=3"});
  EXPECT_EQ(daemon.Wait(), 255);
  EXPECT_EQ(daemon.Errors(), "std::bad_alloc\n");
  EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                 Steps("start", 1, 3) + Steps("stop", 2, 1) +
                                 Steps("destroy", 4, 1));
}

// After a failed reconfiguration the modules are stopped only when the application object is
// destroyed, after Main has returned; a signal arriving until then must wait, or it would
// kill the process before the modules (the log writer above all) have stopped. SIGUSR1, never
// waited for, and a SIGTERM sent while module 4 stops there stay pending until every module is
// gone, and are then dropped: the status is the reconfiguration error's.
TEST_F(ApplicationProcessTest, SignalsStayBlockedUntilAFailedReconfigurationHasStoppedAll) {
  SpawnedProgram daemon(Daemon(), {}, Directory(), {"FAKE_STOP_AWAITS_SIGTERM=4"});
  ASSERT_TRUE(daemon.WaitForLine("start 4"));
  WriteConfiguration("<KestrovaSystemConfiguration><FakeDaemon>");
  daemon.Signal(SIGUSR1);
  daemon.Signal(SIGHUP);
  ASSERT_TRUE(daemon.WaitForLine("stop 4")) << daemon.Output() << daemon.Errors();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0x1C) << daemon.Errors();
  EXPECT_NE(daemon.Errors().find("Error in application main function: E:98001C"), std::string::npos)
      << daemon.Errors();
  EXPECT_EQ(daemon.Output(), Steps("create", 1, 4) + Steps("configure", 1, 4) +
                                 Steps("start", 1, 4) + Steps("stop", 4, 1) +
                                 Steps("destroy", 4, 1));
}

TEST_F(ApplicationProcessTest, ThrowingConstructorDestroysTheModulesBuiltBefore) {
  SpawnedProgram daemon(Daemon(), {}, Directory(), {"FAKE_FAIL_CONSTRUCT=3"});
  EXPECT_EQ(daemon.Wait(), 0x42);
  EXPECT_NE(daemon.Errors().find("Fake module 3 cannot be built."), std::string::npos);
  EXPECT_EQ(daemon.Output(), Steps("create", 1, 3) + Steps("destroy", 2, 1));
}

// A required option without a value stops the start-up after the configuration: the missing
// names go to the standard log stream, then the error is raised from Main. A value from the
// command line or from the configuration satisfies it.
TEST_F(ApplicationProcessTest, RequiredOptionsMustHaveAValue) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* configuration;
  };

  const Row rows[] = {
      {"on the command line", {"--level=3"}, kGoodConfiguration},
      {"in the configuration",
       {},
       "<KestrovaSystemConfiguration><FakeDaemon><level>3</level></FakeDaemon>"
       "</KestrovaSystemConfiguration>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteConfiguration(row.configuration);
    SpawnedProgram daemon(Daemon(), row.args, Directory(), {"FAKE_REQUIRED_OPTION=level"});
    ASSERT_TRUE(daemon.WaitForLine("start 4")) << daemon.Output() << daemon.Errors();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Errors();
  }

  WriteConfiguration(kGoodConfiguration);
  SpawnedProgram daemon(Daemon(), {}, Directory(), {"FAKE_REQUIRED_OPTION=level"});
  EXPECT_EQ(daemon.Wait(), 0x1D);
  const std::string& errors = daemon.Errors();
  EXPECT_TRUE(
      errors.starts_with("Could not find options: \n\t--level\n"
                         "Error in application main function: E:98001D: "
                         "common/application:"))
      << errors;
  EXPECT_TRUE(errors.ends_with(" (Main) Not all options specified..\n")) << errors;
  EXPECT_EQ(daemon.Output(),
            Steps("create", 1, 4) + Steps("configure", 1, 4) + Steps("destroy", 4, 1));
}

// The arguments left after the built-in options, checked in-process: each "--name[=value]"
// once, the name up to the first '='. Entries recorded before a failure stay.
TEST(ApplicationTest, ProcessParametersTakesEachNameOnceInDoubleDashStyle) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> want;
    const char* error;
  };

  const Row rows[] = {
      {"names and values",
       {"prog", "--x=1", "--y", "--z=", "--w=a=b"},
       {{"x", "1"}, {"y", ""}, {"z", ""}, {"w", "a=b"}},
       ""},
      {"repeated name",
       {"prog", "--x=1", "--x=2"},
       {{"x", "1"}},
       "Wrong style of command line: use each parameter only once."},
      {"repeat without value",
       {"prog", "--x", "--x="},
       {{"x", ""}},
       "Wrong style of command line: use each parameter only once."},
      {"single dash",
       {"prog", "--a", "-x"},
       {{"a", ""}},
       "'-x' wrong style of command line: use only -- style."},
      {"two dashes alone",
       {"prog", "--"},
       {},
       "'--' wrong style of command line: use only -- style."},
      {"no dashes", {"prog", "file"}, {}, "'file' wrong style of command line: use only -- style."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> storage = row.arguments;
    std::vector<char*> argv;
    for (std::string& argument : storage) {
      argv.push_back(argument.data());
    }
    CommandLineOnlyApplication application;
    const Error error = InvokeCatchingError(
        [&] { application.ProcessParameters(static_cast<int>(argv.size()), argv.data()); });
    EXPECT_EQ(application.GetParameters(), row.want);
    if (*row.error == '\0') {
      EXPECT_FALSE(error) << error.ToString();
      continue;
    }
    EXPECT_EQ(error.GetCode(), 0x980007U);
    EXPECT_EQ(Trace::Render(error.GetMessage(), error.GetParams()), row.error);
    EXPECT_STREQ(error.GetFile().GetText(), "common/application");
    EXPECT_STREQ(error.GetFunction().GetText(), "ProcessParameters");
  }
}

TEST(FrontEndServerTest, VersionPrintsTheIdentity) {
  SpawnedProgram server(BinaryDirectory() + "/front_end_server", {"--version"});
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Output(),
            "Front end server\nFront end server service. Veltrum.\nVersion: 1.7 build 23\n");
}

// The server binary in a working directory of its own.
class FrontEndServerProcessTest : public ApplicationProcessTest {
 protected:
  static std::string Server() { return BinaryDirectory() + "/front_end_server"; }

  // The server certificate manager's element over the build tree's test certificates.
  static std::string SecurityElement() {
    return "<Security><CertificatePath>" + BinaryDirectory() +
           "/../test_pki/server.pem</CertificatePath>"
           "<CheckFilesReloadPeriod><Minutes>1</Minutes></CheckFilesReloadPeriod>"
           "<CheckFiles/></Security>";
  }

  // The connection manager's required durations; it listens on nothing.
  static std::string NetworkElements() {
    return "<KeepConnectionTime><Seconds>30</Seconds></KeepConnectionTime>"
           "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>";
  }

  // The file-system plug-in the front-end server mounts: the stand-in of the build tree over
  // the folder "root" of the working directory, its journal beside it.
  std::string PluginElement(const std::string& path = BinaryDirectory() +
                                                      "/../lib/libfesfs_standin.so") const {
    std::filesystem::create_directories(Directory() + "/root");
    return "<FesfsPluginPath>" + path + "</FesfsPluginPath><FesfsParams>root=" + Directory() +
           "/root;journal=" + Journal() + "</FesfsParams>";
  }

  std::string Journal() const { return Directory() + "/journal"; }

  // The operations of the stand-in's journal, in call order.
  std::vector<std::string> JournalOperations() const {
    std::vector<std::string> operations;
    std::ifstream file(Journal());
    for (std::string line; std::getline(file, line);) {
      operations.push_back(line.substr(3, line.find(' ') - 3));
    }
    return operations;
  }

  // Everything but the plug-in: two workers, the test certificates, no listener, the log on
  // the standard output without time stamps and a statistics dump.
  static std::string Configuration(const std::string& plugin) {
    return "<KestrovaSystemConfiguration><FrontEndServer><ThreadCount>2</ThreadCount>" +
           SecurityElement() + NetworkElements() + plugin +
           "<LoggingSettings><Cout><WithTimestamp>0</WithTimestamp></Cout></LoggingSettings>"
           "<Statistic><DumpFileName>statistics.txt</DumpFileName>"
           "<DumpPeriod><Seconds>1</Seconds></DumpPeriod></Statistic>"
           "</FrontEndServer></KestrovaSystemConfiguration>\n";
  }

  // What a clean run prints: the logging markers around the start and stop lines of the
  // certificate manager, the front-end server and the connection manager (listening on
  // nothing), the front-end server stopping first.
  static constexpr char kCleanRun[] =
      "... ; --- Logging system starting. ---\n... ; Ciphers: , Compressed is false.\n"
      "... ; FrontendServer: Started. Built: Mar  3 2017/14:41:17\n"
      "... ; FrontendServer: Stopped.\n"
      "... ; ConnectionManager: Connection manager stopping.\n"
      "... ; ConnectionManager: Connection manager stopped.\n"
      "... ; --- Logging system stopping. ---\n";
};

TEST_F(FrontEndServerProcessTest, LogsTheLoggingMarkersOnTheStandardOutput) {
  WriteConfiguration(Configuration(PluginElement()));
  SpawnedProgram server(Server(), {}, Directory());
  ASSERT_TRUE(server.WaitForLine("... ; FrontendServer: Started. Built: Mar  3 2017/14:41:17"))
      << server.Output() << server.Errors();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Errors();
  EXPECT_EQ(server.Output(), kCleanRun);
  // The stand-in was mounted at the start and unmounted at the stop.
  EXPECT_EQ(JournalOperations(), (std::vector<std::string>{"mount", "umount"}));
}

// A plug-in that cannot be loaded fails the start: the modules started before the front-end
// server stop, and the status is the load error's.
TEST_F(FrontEndServerProcessTest, APluginThatCannotBeLoadedFailsTheStart) {
  WriteConfiguration(Configuration(PluginElement(Directory() + "/libmissing.so")));
  SpawnedProgram server(Server(), {}, Directory());
  EXPECT_EQ(server.Wait(), 0x73);  // the low 8 bits of 0x980073
  const std::string output = server.Output() + server.Errors();
  EXPECT_NE(output.find("Error in application main function: E:980073"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Fesfs plugin load error: {" + Directory() + "/libmissing.so"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("FrontendServer: Started."), std::string::npos) << output;
  EXPECT_NE(output.find("Connection manager stopped."), std::string::npos) << output;
}

// The real server's clean stop exits 0 whatever else was sent while it ran or stopped.
TEST_F(FrontEndServerProcessTest, ACleanStopExitsZeroWhateverElseWasSent) {
  WriteConfiguration(Configuration(PluginElement()));

  struct Row {
    const char* name;
    std::vector<int> signals;
  };

  const Row rows[] = {
      {"SIGUSR1 then SIGTERM", {SIGUSR1, SIGTERM}},
      {"SIGTSTP then SIGTERM", {SIGTSTP, SIGTERM}},
      {"two SIGTERMs", {SIGTERM, SIGTERM}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnedProgram server(Server(), {}, Directory());
    // Signals sent while the later modules still start wait for the main loop.
    ASSERT_TRUE(server.WaitForLine("... ; --- Logging system starting. ---")) << server.Errors();
    for (const int signal : row.signals) {
      server.Signal(signal);
    }
    EXPECT_EQ(server.Wait(), 0) << server.Errors();
    EXPECT_EQ(server.Output(), kCleanRun);
    EXPECT_EQ(server.Errors(), "");
  }
}

TEST_F(FrontEndServerProcessTest, RefusesAConfigurationWithoutLoggingSettings) {
  WriteConfiguration(
      "<KestrovaSystemConfiguration><FrontEndServer/></KestrovaSystemConfiguration>\n");
  SpawnedProgram server(Server(), {}, Directory());
  EXPECT_EQ(server.Wait(), 0x1B);  // the low 8 bits of 0x98001B
  EXPECT_NE(server.Errors().find("LoggingSettings"), std::string::npos) << server.Errors();
  EXPECT_EQ(server.Output(), "");
}

}  // namespace

// The identity hook that every program defines; this test uses only the command-line checks.
void FillApplicationInfo(ApplicationInfo& info) {
  info.name = "Application test";
}

}  // namespace Kestrova
