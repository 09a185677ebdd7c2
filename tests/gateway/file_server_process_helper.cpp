/*
 * Runs a real server process for one test, in a scratch directory that holds its configuration,
 * file tree, journal and statistics. Start picks a port, writes the configuration, spawns the
 * program and waits for its start line, trying again if the port was taken meanwhile. Tests then
 * put files straight into the tree, connect clients with certificates from the test PKI, and watch
 * the server through its output, the plug-in's journal and the statistics dump. Those sources fill
 * up at their own pace, so the waiting methods poll them up to a common time limit. Methods that
 * signal or read the process need a preceding Start.
 */
#include "gateway/file_server_process_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/free_port_helper.h"

namespace Kestrova::Testing {
namespace {

// The limit for a wait that fails. A wait that succeeds ends as soon as its condition holds, so a
// generous value does not slow down passing tests.
constexpr auto kBound = std::chrono::seconds(60);

// A file that does not exist yet gives an empty string, which lets the polling methods start
// looking before the server or the plug-in has written anything.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the dump's line "`name`=<value>", if it has one.
std::optional<int64_t> DumpValue(const std::string& dump, const std::string& name) {
  // The leading line break ties the name to the start of a line, so a longer name that merely ends
  // in `name` is not taken. Callers put "\n" in front of the dump so that its first line can match
  // too.
  const std::string key = "\n" + name + "=";
  const std::size_t at = dump.find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const char* const first = dump.data() + at + key.size();
  const char* const last = dump.data() + dump.size();
  int64_t value = 0;
  const std::from_chars_result read = std::from_chars(first, last, value);
  // The number must fill the rest of its line. "12" is accepted, while "12.5", an empty value or
  // one too large for int64_t gives no value, as does a line cut off before its digits.
  if (read.ec != std::errc() || (read.ptr != last && *read.ptr != '\n')) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Splits at line breaks and keeps the lines that contain `part`, without their line break. A last
// line with no line break counts as well, an empty `part` matches every line, and a line holding
// `part` twice is returned once.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (line.find(part) != std::string::npos) {
      lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  return lines;
}

FileServerProcess::FileServerProcess() : FileServerProcess(Options{}) {}

// The test's name and the process id keep tests that run side by side apart. Two servers within
// one test need different folder suffixes: with the same one, the second constructor would delete
// the first server's directory.
FileServerProcess::FileServerProcess(Options options) : options_(std::move(options)) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  directory_ = std::filesystem::temp_directory_path() /
               ("file_server_" + std::string(test != nullptr ? test->name() : "test") + "_" +
                std::to_string(getpid()) + options_.folder_suffix);
  std::filesystem::remove_all(directory_);
  root_ = directory_ / "root";
  std::filesystem::create_directories(root_);
}

FileServerProcess::~FileServerProcess() {
  server_.reset();
  mds_.reset();
  mds_directory_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string FileServerProcess::PkiPath(const std::string& name) {
  return BinaryDirectory() + "/../test_pki/" + name;
}

void FileServerProcess::WriteConfiguration() const {
  const std::string dir = directory_.string();
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a caller spawns the server or signals it.
  std::ofstream(directory_ / "config.xml")
      << "<KestrovaSystemConfiguration><FrontEndServer>" << options_.extra_configuration
      << "<InternetInterface>127.0.0.1:" << port_
      << "</InternetInterface>"
         "<FesfsPluginPath>"
      << BinaryDirectory()
      << "/../lib/libfesfs_standin.so</FesfsPluginPath><FesfsParams>root=" << root_.string()
      << ";journal=" << dir << "/journal.log" << (options_.plugin_params.empty() ? "" : ";")
      << options_.plugin_params
      << "</FesfsParams>"
         "<SampleSize><K>2048</K></SampleSize>"
         // Without a stand-in, one metadata server on a loopback port nobody listens on: the
         // first search ends at once without a target, and the next comes only after the test.
         "<MetadataServers><Item>"
      << (mds_                  ? mds_->Address()
          : joined_mds_.empty() ? std::string("127.0.0.1:1")
                                : joined_mds_)
      << "</Item></MetadataServers>"
         "<MdsCatchingPeriod><Minutes>10</Minutes></MdsCatchingPeriod>"
         "<KeepConnectionTime><Seconds>60</Seconds></KeepConnectionTime>"
         "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>"
         "<Security><CertificatePath>"
      << PkiPath("server.pem")
      << "</CertificatePath>"
         "<CheckFilesReloadPeriod><Minutes>10</Minutes></CheckFilesReloadPeriod>"
         "<CheckFiles><Pair><Certificate>"
      << PkiPath("ca1.crt") << "</Certificate><RevocationList>" << PkiPath("ca1.crl")
      << "</RevocationList></Pair></CheckFiles></Security>"
         "<ThreadCount>2</ThreadCount>"
         "<LoggingSettings><Cout><WithTimestamp>0</WithTimestamp><Filter><Severity><Normal>"
      << options_.log_severity
      << "</Normal><Errors>Warning</Errors></Severity></Filter></Cout></LoggingSettings>"
         "<Statistic><DumpFileName>"
      << dir
      << "/statistics.txt</DumpFileName><DumpPeriod><Seconds>1</Seconds></DumpPeriod>"
         "<Filter><Chain><Last/></Chain></Filter></Statistic>"
         "</FrontEndServer></KestrovaSystemConfiguration>\n";
}

void FileServerProcess::JoinClusterOf(const FileServerProcess& first) {
  root_ = first.root_;
  mds_keys_.reset();
  joined_mds_ = first.mds_ ? first.mds_->Address() : std::string();
}

void FileServerProcess::Spawn() {
  if (mds_keys_ && !mds_) {
    mds_directory_ = std::make_unique<ScratchDir>();
    mds_ = std::make_unique<StandinProcess>(*mds_directory_, "mds", *mds_keys_);
    if (!mds_->Started()) {
      ADD_FAILURE() << "the stand-in metadata server did not start";
    }
  }
  port_ = 0;
  // Zero means that no port was found, and up to five looks are made.
  for (int look = 0; look < 5 && port_ == 0; ++look) {
    port_ = FreeLoopbackPort();
  }
  WriteConfiguration();
  std::vector<std::string> arguments{"--config-file=" + (directory_ / "config.xml").string()};
  std::string program = BinaryDirectory() + "/front_end_server";
  // A launcher runs the server as its own argument. Both insertions go to the front, so the
  // launcher {"L", "-a"} gives the program L with the arguments -a, front_end_server and
  // --config-file=...
  if (!options_.launcher.empty()) {
    arguments.insert(arguments.begin(), program);
    arguments.insert(arguments.begin(), options_.launcher.begin() + 1, options_.launcher.end());
    program = options_.launcher.front();
  }
  server_ = std::make_unique<SpawnedProgram>(program, arguments);
}

bool FileServerProcess::WaitUntilStarted(bool* taken_port) {
  if (taken_port != nullptr) {
    *taken_port = false;
  }
  // Logged once every request type has its acceptor and the server accepts.
  if (server_->WaitForOutput(
          [](const std::string& output) {
            return output.find("Started. Built") != std::string::npos;
          },
          kBound)) {
    return true;
  }
  // The process is killed and waited for before its output is searched, so the texts are complete
  // and no half-started server stays behind.
  server_->Signal(SIGKILL);
  server_->Wait();
  if (taken_port != nullptr) {
    *taken_port = (server_->Output() + server_->Errors()).find("E:9800DC") != std::string::npos;
  }
  return false;
}

// Only a taken port leads to another attempt. Any other failure would repeat itself, so it is
// reported at once with the server's output.
bool FileServerProcess::Start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Spawn();
    // Spawn has already recorded this failure, so no second one is added.
    if (mds_keys_ && !mds_->Started()) {
      return false;
    }
    bool taken_port = false;
    if (WaitUntilStarted(&taken_port)) {
      return true;
    }
    // Copied before the reset, because the texts belong to the process object that is about to be
    // destroyed.
    const std::string said = server_->Output() + server_->Errors();
    server_.reset();
    // Another program took the port between the look and the bind: try another one.
    if (!taken_port) {
      ADD_FAILURE() << "the server did not start:\n" << said;
      return false;
    }
  }
  ADD_FAILURE() << "no free port after five tries";
  return false;
}

// Keeps the port and the other options. The file is written before the signal, so a server that
// reads it on SIGHUP finds the new contents. The method does not wait for the server to act on it.
void FileServerProcess::Reconfigure(const std::string& extra_configuration) {
  options_.extra_configuration = extra_configuration;
  WriteConfiguration();
  server_->Signal(SIGHUP);
}

void FileServerProcess::BeginStop() const {
  server_->Signal(SIGTERM);
}

int FileServerProcess::Stop() {
  server_->Signal(SIGTERM);
  return server_->Wait();
}

// Writes into the tree directly, without going through the server. The path must be relative:
// joining an absolute path would replace root_.
void FileServerProcess::WriteFile(const std::string& path, const std::string& contents) const {
  const std::filesystem::path file = root_ / path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

void FileServerProcess::SetModificationTime(const std::string& path, int64_t seconds) const {
  const std::string file = (root_ / path).string();
  // Access and modification time are both set, with zero nanoseconds, so 1,700,000,000 seconds
  // reads back as exactly 1,700,000,000,000 milliseconds.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::vector<std::string> FileServerProcess::JournalLines() const {
  return LinesWith(ReadWhole(directory_ / "journal.log"), "op=");
}

std::vector<std::string> FileServerProcess::JournalLines(const std::string& op,
                                                         const std::string& path) const {
  std::vector<std::string> lines;
  for (std::string& line : JournalLines()) {
    // The spaces make both matches exact: "stat" does not match a longer operation name, nor does
    // "/owner2/a" match "/owner2/a/s". An empty path accepts every line of the operation.
    if (line.rfind("op=" + op + " ", 0) == 0 &&
        (path.empty() || line.find(" path=" + path + " ") != std::string::npos)) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<std::string> FileServerProcess::MdsJournal(const std::string& type) const {
  std::vector<std::string> lines;
  if (mds_) {
    for (std::string& line : mds_->JournalLines()) {
      if (line.rfind(type + " ", 0) == 0) {
        lines.push_back(std::move(line));
      }
    }
  }
  return lines;
}

const std::string& FileServerProcess::Output() {
  // Reads what has arrived: a condition that holds at once returns after one look.
  server_->WaitForOutput([](const std::string&) { return true; }, std::chrono::seconds(0));
  return server_->Output();
}

bool FileServerProcess::WaitForOutput(const std::function<bool(const std::string&)>& done,
                                      std::chrono::seconds bound) {
  return server_->WaitForOutput(done, bound);
}

// Counts matching lines from the start of the output, not from the time of the call, so a repeated
// wait for the same text has to ask for a higher total.
bool FileServerProcess::WaitForText(const std::string& part, std::size_t count) {
  return server_->WaitForOutput(
      [&](const std::string& text) { return LinesWith(text, part).size() >= count; }, kBound);
}

std::string FileServerProcess::WaitForStatistics(const std::vector<std::string>& lines) const {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::string dump;
  while (std::chrono::steady_clock::now() < deadline) {
    dump = "\n" + ReadWhole(directory_ / "statistics.txt");
    bool all = true;
    for (const std::string& line : lines) {
      // Only whole lines match: "a=1" is not found in "a=10". An empty list is satisfied at the
      // first look.
      all = all && dump.find("\n" + line + "\n") != std::string::npos;
    }
    if (all) {
      return dump;
    }
    // The dump is rewritten every second; a look every 50 ms costs nothing and bounds the wait
    // by the event, not by a guess.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// An empty result means that each flow listed counts zero. A dump written before the call could
// still show older counts, so only one stamped later is believed: with `asked` at 5000, a stamp of
// 5000 is passed over and 5001 is used.
std::string FileServerProcess::CommandsStillLive(const std::vector<std::string>& flows) const {
  const int64_t asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Returned if no fresh dump turns up in time, which keeps that case apart from commands that are
  // still alive.
  std::string live = "no statistics dump written since the check began";
  while (std::chrono::steady_clock::now() < deadline) {
    // The dump's own time stamp, not the file's: the file system stamps a file with a coarser
    // clock than the one read here. One stamped in the millisecond of `asked` may be older.
    const std::string dump = "\n" + ReadWhole(directory_ / "statistics.txt");
    const std::optional<int64_t> written = DumpValue(dump, "Timestamp");
    if (written && *written > asked) {
      std::string counting;
      for (const std::string& flow : flows) {
        const std::optional<int64_t> count = DumpValue(dump, flow);
        // A flow that the dump does not list counts as zero.
        if (count && *count != 0) {
          counting += flow + "=" + std::to_string(*count) + "\n";
        }
      }
      if (counting.empty()) {
        return "";
      }
      // Nonzero counts do not end the wait, since commands may still be finishing; the latest ones
      // are returned at the deadline.
      live = counting;
    }
    // The dump is rewritten every second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return live;
}

std::string FileServerProcess::Statistics() const {
  return ReadWhole(directory_ / "statistics.txt");
}

bool FileServerProcess::WaitForJournal(
    const std::string& op, const std::function<bool(const std::vector<std::string>&)>& done) const {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The condition is tested before the clock, so it is looked at at least once. An empty `op`
  // hands over the lines of all operations.
  while (!done(op.empty() ? JournalLines() : JournalLines(op))) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `name` selects the pair <name>.crt and <name>.key, and with it the user the server sees. On
// failure the reason is recorded here and null is returned, so callers need only stop.
std::unique_ptr<TestClient::Client> FileServerProcess::Connect(
    const std::string& name, TestClient::TlsVersion version) const {
  auto client = std::make_unique<TestClient::Client>();
  TestClient::TlsOptions options;
  options.version = version;
  options.certificate_file = PkiPath(name + ".crt");
  options.key_file = PkiPath(name + ".key");
  if (!client->ConnectTls("127.0.0.1", port_, options)) {
    ADD_FAILURE() << "connect as " << name << ": " << client->LastError();
    return nullptr;
  }
  return client;
}

}  // namespace Kestrova::Testing
