// The real server program from start to stop, with every module of its list built so far:
// console and binary logging, the statistics dump, the TLS contexts over the test
// certificates, a configuration reload and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/free_port_helper.h"
#include "logging_lib/binary_log_decoder_helper.h"
#include "spawned_program.h"

namespace Kestrova {
namespace {

using Testing::BinaryDirectory;
using Testing::SpawnedProgram;

constexpr auto kBound = std::chrono::seconds(60);

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The last line of `text` without its line feed.
std::string LastLine(const std::string& text) {
  if (text.empty()) {
    return "";
  }
  const std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

// A fresh working directory for one server, removed at the end.
class FrontEndServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ = std::filesystem::current_path() /
                 (std::string("server_test_") + test->name() + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_ / "root");
    // Copies of the TLS tests' certificates, so that watches on them see this server alone.
    const std::filesystem::path pki = std::filesystem::path(BinaryDirectory()) / ".." / "test_pki";
    for (const char* name :
         {"server.pem", "ca1.crt", "ca1.crl", "ca2.crt", "ca2.crl", "client_owner1.crt",
          "client_owner1.key", "client_ca2.crt", "client_ca2.key"}) {
      std::filesystem::copy_file(pki / name, directory_ / name);
    }
  }

  void TearDown() override { std::filesystem::remove_all(directory_); }

  // A configuration with the text log on the standard output (no time stamps, so the marker
  // lines are fixed), binary log files, a statistics dump and the certificates with the
  // revocation list `crl`, all in the directory, and `extra` elements in the program's section.
  // The server listens on port_ of 127.0.0.1 when it is set; `more_pairs` are further "Pair"
  // elements of the certificates clients are checked against. The one metadata server listed
  // is a loopback port nobody listens on: the first search ends at once without a target, and
  // the next one would come only after the test.
  void WriteConfiguration(const std::string& extra = "", const std::string& crl = "ca1.crl",
                          const std::string& more_pairs = "") const {
    const std::string dir = directory_.string();
    const std::string listen =
        port_ == 0
            ? ""
            : "<InternetInterface>127.0.0.1:" + std::to_string(port_) + "</InternetInterface>";
    std::ofstream(directory_ / "config.xml")
        << "<KestrovaSystemConfiguration><FrontEndServer>" << extra << listen << "<FesfsPluginPath>"
        << Plugin() << "</FesfsPluginPath><FesfsParams>root=" << dir
        << "/root;journal=" << Journal() << "</FesfsParams>"
        << "<MetadataServers><Item>127.0.0.1:1</Item></MetadataServers>"
           "<MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>"
        << "<KeepConnectionTime><Seconds>30</Seconds></KeepConnectionTime>"
           "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>"
           "<Security><CertificatePath>"
        << dir
        << "/server.pem</CertificatePath>"
           "<CheckFilesReloadPeriod><Minutes>1</Minutes></CheckFilesReloadPeriod>"
           "<CheckFiles><Pair><Certificate>"
        << dir << "/ca1.crt</Certificate><RevocationList>" << dir << "/" << crl
        << "</RevocationList></Pair>" << more_pairs << "</CheckFiles></Security>"
        << "<ThreadCount>2</ThreadCount>"
           "<LoggingSettings>"
           "<Cout><WithTimestamp>0</WithTimestamp></Cout>"
           "<Binary><LogFilePrefix>"
        << dir
        << "/fes_</LogFilePrefix></Binary>"
           "</LoggingSettings>"
           "<Statistic><DumpFileName>"
        << dir
        << "/statistics.txt</DumpFileName>"
           "<DumpPeriod><Seconds>1</Seconds></DumpPeriod>"
           "<Filter><Chain><Last/></Chain></Filter></Statistic>"
           "</FrontEndServer></KestrovaSystemConfiguration>\n";
  }

  std::filesystem::path DumpFile() const { return directory_ / "statistics.txt"; }

  std::vector<std::filesystem::path> BinaryLogFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      if (entry.path().extension() == ".blg") {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  static std::string Server() { return BinaryDirectory() + "/front_end_server"; }

  // The file-system plug-in the server mounts: the stand-in of the build tree, over the folder
  // "root" of the working directory, with its journal beside it.
  static std::string Plugin() { return BinaryDirectory() + "/../lib/libfesfs_standin.so"; }

  std::string Journal() const { return (directory_ / "journal").string(); }

  // The operations of the stand-in's journal, in call order.
  std::vector<std::string> JournalOperations() const {
    std::vector<std::string> operations;
    std::ifstream file(Journal());
    for (std::string line; std::getline(file, line);) {
      operations.push_back(line.substr(3, line.find(' ') - 3));
    }
    return operations;
  }

  // The server started on a port of 127.0.0.1 that the kernel handed out a moment ago and
  // that is free again; another program may take it before the server binds it, and then
  // another port is tried. Null (and a test failure) when the server does not listen.
  std::unique_ptr<SpawnedProgram> StartListening() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = Testing::FreeLoopbackPort();
      WriteConfiguration();
      auto server = std::make_unique<SpawnedProgram>(Server(), std::vector<std::string>{},
                                                     directory_.string());
      const std::string listening = "Listen on 127.0.0.1:" + std::to_string(port_) + ".";
      if (server->WaitForOutput([&listening](const std::string& output) {
            return output.find(listening) != std::string::npos;
          })) {
        return server;
      }
      server->Wait();
      if ((server->Output() + server->Errors()).find("E:9800DC") == std::string::npos) {
        ADD_FAILURE() << server->Output() << server->Errors();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // A TLS client (the openssl tool) of the server presenting the test certificate `client`;
  // it holds its connection until the server ends it.
  std::unique_ptr<SpawnedProgram> StartClient(const std::string& client) const {
    return std::make_unique<SpawnedProgram>(
        "/usr/bin/env",
        std::vector<std::string>{"openssl", "s_client", "-connect",
                                 "127.0.0.1:" + std::to_string(port_), "-cert", client + ".crt",
                                 "-key", client + ".key", "-quiet"},
        directory_.string(), std::vector<std::string>{}, true);
  }

  std::filesystem::path directory_;
  uint16_t port_ = 0;
};

// Waits for the statistics thread to move a dump holding a "Timestamp" line into place. The
// watch on the dump's directory is armed by the constructor, so a rename that happens between
// a look at the file and the wait that follows it still wakes the wait.
class DumpWatch {
 public:
  explicit DumpWatch(std::filesystem::path dump)
      : dump_(std::move(dump)), fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) {
      inotify_add_watch(fd_, dump_.parent_path().c_str(), IN_MOVED_TO);
    }
  }

  DumpWatch(const DumpWatch&) = delete;
  DumpWatch& operator=(const DumpWatch&) = delete;

  ~DumpWatch() { close(fd_); }

  bool WaitForTimestampLine() const {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      if (ReadFile(dump_).find("Timestamp=") != std::string::npos) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        return ReadFile(dump_).find("Timestamp=") != std::string::npos;
      }
      // Consume the events seen so far; the next wait is for a later rename.
      alignas(inotify_event) char buffer[4096];
      while (read(fd_, buffer, sizeof(buffer)) > 0) {
      }
    }
  }

 private:
  std::filesystem::path dump_;
  int fd_;
};

// Whether `path` is opened within the bound, for instance a configuration file re-read on
// SIGHUP. The watch is armed by the constructor, so an open right after it is not missed.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& path)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) {
      inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
  }

  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  ~OpenWatch() { close(fd_); }

  bool WaitForOpen() const {
    pollfd ready{fd_, POLLIN, 0};
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
    return fd_ >= 0 && poll(&ready, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int fd_;
};

TEST_F(FrontEndServerRunTest, RunsLogsCountsReloadsAndStops) {
  WriteConfiguration();
  const DumpWatch dumps(DumpFile());
  SpawnedProgram server(Server(), {}, directory_.string());
  ASSERT_TRUE(server.WaitForLine("... ; --- Logging system starting. ---"))
      << server.Output() << server.Errors();

  EXPECT_TRUE(server.WaitForLine("... ; Ciphers: , Compressed is false.")) << server.Output();
  EXPECT_TRUE(dumps.WaitForTimestampLine()) << ReadFile(DumpFile());

  // SIGHUP re-reads the configuration file and the server goes on: it still dumps afterwards.
  // The renewed revocation list that the new file names is read at once, not a minute later.
  std::filesystem::copy_file(directory_ / "ca1.crl", directory_ / "ca1_renewed.crl");
  WriteConfiguration("", "ca1_renewed.crl");
  {
    const OpenWatch watch(directory_ / "config.xml");
    const OpenWatch renewed(directory_ / "ca1_renewed.crl");
    server.Signal(SIGHUP);
    EXPECT_TRUE(watch.WaitForOpen());
    EXPECT_TRUE(renewed.WaitForOpen());
  }
  std::filesystem::remove(DumpFile());
  EXPECT_TRUE(dumps.WaitForTimestampLine());
  // The main loop took the SIGHUP, so every module had started: the front-end server counts.
  EXPECT_NE(ReadFile(DumpFile()).find("ServiceName_Gateway=1\n"), std::string::npos)
      << ReadFile(DumpFile());

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Errors();
  EXPECT_EQ(LastLine(server.Output()), "... ; --- Logging system stopping. ---") << server.Output();
  EXPECT_EQ(server.Errors(), "");
  EXPECT_FALSE(std::filesystem::exists(directory_ / "statistics.txt.tmp"));
  // The front-end server mounted the stand-in last at the start and unmounted it first at the
  // stop, before the connection manager stopped.
  const std::string& output = server.Output();
  const std::size_t started = output.find("FrontendServer: Started. Built: Mar  3 2017/14:41:17");
  const std::size_t stopped = output.find("FrontendServer: Stopped.");
  EXPECT_NE(started, std::string::npos) << output;
  EXPECT_LT(output.find("Ciphers: "), started) << output;
  EXPECT_LT(stopped, output.find("Connection manager stopping.")) << output;
  EXPECT_EQ(JournalOperations(), (std::vector<std::string>{"mount", "umount"}));

  // Every binary log file reads back on its own, and together they hold the two marker
  // lines that the text output printed.
  const std::vector<std::filesystem::path> logs = BinaryLogFiles();
  ASSERT_FALSE(logs.empty());
  std::vector<std::string> messages;
  for (const std::filesystem::path& log : logs) {
    for (const TestSupport::DecodedRecord& record : TestSupport::DecodeBinaryLogFile(log)) {
      EXPECT_FALSE(record.truncated) << log << " at " << record.offset;
      messages.push_back(TestSupport::RenderMessage(record));
    }
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "--- Logging system starting. ---");
  EXPECT_EQ(messages.back(), "--- Logging system stopping. ---");
}

// How often `text` occurs in `output`.
std::size_t Count(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos;
       at = output.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

constexpr char kAdmitted[] = "Incoming connection from 127.0.0.1:";
constexpr char kRefused[] = "Error on incoming connection: ";

// A new pair of CA certificate and revocation list, given on SIGHUP, admits that CA's clients
// from the reload pass on, not a reload period later.
TEST_F(FrontEndServerRunTest, AReloadWithANewCaAdmitsItsClientsAtOnce) {
  std::unique_ptr<SpawnedProgram> server = StartListening();
  ASSERT_TRUE(server);
  {
    const std::unique_ptr<SpawnedProgram> client = StartClient("client_ca2");
    EXPECT_TRUE(server->WaitForOutput([](const std::string& output) {
      return Count(output, kRefused) == 1;
    })) << server->Output();
    client->Wait();
  }

  WriteConfiguration("", "ca1.crl",
                     "<Pair><Certificate>" + (directory_ / "ca2.crt").string() +
                         "</Certificate><RevocationList>" + (directory_ / "ca2.crl").string() +
                         "</RevocationList></Pair>");
  {
    const OpenWatch read(directory_ / "ca2.crl");
    server->Signal(SIGHUP);
    ASSERT_TRUE(read.WaitForOpen());
  }
  // The new context is published right after the files are read; a client that comes in
  // between is refused by the old one, so clients are tried until one is admitted, well
  // within the reload period of a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool admitted = false;
  for (std::size_t tried = 2; !admitted && std::chrono::steady_clock::now() < deadline; ++tried) {
    const std::unique_ptr<SpawnedProgram> client = StartClient("client_ca2");
    ASSERT_TRUE(server->WaitForOutput([tried](const std::string& output) {
      return Count(output, kRefused) + Count(output, kAdmitted) == tried;
    })) << server->Output();
    admitted = Count(server->Output(), kAdmitted) == 1;
  }
  EXPECT_TRUE(admitted) << server->Output();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Errors();
  EXPECT_EQ(server->Errors(), "");
}

// A stop while clients hold connections ends them, stops the modules last first and exits 0.
TEST_F(FrontEndServerRunTest, StopsWithOpenConnections) {
  std::unique_ptr<SpawnedProgram> server = StartListening();
  ASSERT_TRUE(server);
  const std::unique_ptr<SpawnedProgram> first = StartClient("client_owner1");
  const std::unique_ptr<SpawnedProgram> second = StartClient("client_owner1");
  ASSERT_TRUE(server->WaitForOutput([](const std::string& output) {
    return Count(output, kAdmitted) == 2;
  })) << server->Output();

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Errors();
  EXPECT_EQ(server->Errors(), "");
  // The clients see their connections end.
  first->Wait();
  second->Wait();
  const std::string& output = server->Output();
  const std::size_t stopping = output.find("Connection manager stopping.");
  const std::size_t stopped = output.find("Connection manager stopped.");
  const std::size_t logging = output.find("--- Logging system stopping. ---");
  ASSERT_NE(stopping, std::string::npos) << output;
  EXPECT_LT(stopping, stopped) << output;
  EXPECT_LT(stopped, logging) << output;
  EXPECT_EQ(LastLine(output), "... ; --- Logging system stopping. ---") << output;
}

// A reload that fails ends the server while its modules run: the report goes into the log,
// and the modules are stopped only as the application object goes, after Main has returned.
// The signals stay blocked until then: SIGUSR1, sent before the reload and never waited for,
// stays pending until the log writer has drained its queue, so the log is complete, and is then
// dropped, so the status is the reload error's.
TEST_F(FrontEndServerRunTest, AFailedReloadStopsEverythingBeforeAnySignalTakesEffect) {
  WriteConfiguration();
  SpawnedProgram server(Server(), {}, directory_.string());
  ASSERT_TRUE(server.WaitForLine("... ; --- Logging system starting. ---"))
      << server.Output() << server.Errors();
  std::ofstream(directory_ / "config.xml") << "<KestrovaSystemConfiguration><FrontEndServer>";
  server.Signal(SIGUSR1);
  server.Signal(SIGHUP);
  EXPECT_EQ(server.Wait(), 0x1C) << server.Errors();
  EXPECT_NE(server.Output().find("Error in application main function: E:98001C"), std::string::npos)
      << server.Output();
  EXPECT_EQ(LastLine(server.Output()), "... ; --- Logging system stopping. ---") << server.Output();
  EXPECT_EQ(server.Errors(), "");
}

// A port that another program listens on ends the start with an error that names the address
// and port, so that the operator knows which interface to look at.
TEST_F(FrontEndServerRunTest, APortInUseEndsTheStartNamingTheAddress) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
  WriteConfiguration();
  SpawnedProgram server(Server(), {}, directory_.string());
  const int status = server.Wait();
  close(holder);
  EXPECT_NE(status, 0);
  const std::string said = server.Output() + server.Errors();
  EXPECT_NE(said.find("E:9800DC"), std::string::npos) << said;
  const std::size_t named = said.find("Can't listen on 127.0.0.1:" + std::to_string(port_) +
                                      ": bind failed with error: ");
  ASSERT_NE(named, std::string::npos) << said;
  EXPECT_NE(said.find(std::strerror(EADDRINUSE), named), std::string::npos) << said;
  // Nothing after the connection manager started.
  EXPECT_EQ(said.find("Started. Built"), std::string::npos) << said;
}

TEST_F(FrontEndServerRunTest, AFailingStartStopsOnlyTheModulesStartedBeforeIt) {
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_cur == RLIM_INFINITY) {
    GTEST_SKIP() << "no open-files limit to raise";
  }
  std::ifstream nr_open_file("/proc/sys/fs/nr_open");
  uint64_t nr_open = 0;
  ASSERT_TRUE(nr_open_file >> nr_open);
  // No process may raise its limit above nr_open, so the process limits (module 2) fail to
  // start; the log writer and the statistics after it never start.
  WriteConfiguration("<MaxFiles>" + std::to_string(nr_open + 1) + "</MaxFiles>");
  SpawnedProgram server(Server(), {}, directory_.string());
  EXPECT_EQ(server.Wait(), 0x98);  // the low 8 bits of 0x980898
  EXPECT_NE(server.Errors().find("Error in application main function: E:980898"), std::string::npos)
      << server.Errors();
  EXPECT_NE(server.Errors().find("Failed to set the maximum file descriptor number"),
            std::string::npos)
      << server.Errors();
  EXPECT_EQ(server.Output(), "");
  EXPECT_FALSE(std::filesystem::exists(DumpFile()));
  EXPECT_TRUE(BinaryLogFiles().empty());
}

}  // namespace
}  // namespace Kestrova
