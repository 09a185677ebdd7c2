#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kestrova {

namespace Xml {
class Section;
}  // namespace Xml

class ProgramOptions;

// The program's identity and the name of its section of the configuration file.
struct ApplicationInfo {
  std::string name;
  std::string description;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  // The child of the configuration root that holds the program's keys; empty means the root.
  std::string section_name;
};

// The program's identity hook: defined once by the program (not by this library), called by
// Main before the command line is read.
void FillApplicationInfo(ApplicationInfo& info);

// The daemon skeleton: command line, configuration, module lifecycle, the signal loop and the
// exit status. It knows no concrete module; ApplicationT (common/application_t.h) implements
// the module steps over a fixed list. Everything here runs on the main thread.
class Application {
 public:
  // Publishes the process-wide application pointer (the last constructed one wins).
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Flushes std::clog, then std::cout.
  virtual ~Application();

  // Main of the process-wide application.
  static int Execute(int argc, char** argv);
  static Application* GetInstance();

  ApplicationInfo GetApplicationInfo() const { return info_; }

  // The whole life of the process; returns 0, the code of an error that escaped (reported as
  // "Error in application main function: %1%."), or -1 after another std::exception.
  int Main(int argc, char** argv);

  // Registers "config-file", "version", "usage" and "help".
  static void AddBuiltinOptions(ProgramOptions& options);

  // Creates the module set, parses the command line again with the options module, configures
  // every module and returns the arguments left over.
  std::vector<char*> CreateAndConfigureModules();

  // Loads the configuration file (again, on every call) and returns the program's section.
  // Throws the file and parser errors, 0x980019 "Can't load configuration file '%1%'." without
  // a root element "KestrovaSystemConfiguration", 0x98001B without the program's section.
  std::shared_ptr<Xml::Section> GetConfigSection();

  // Prints name, description and "Version: <major>.<minor> build <build>".
  void PrintVersion();

  virtual void PrintUsage();
  // Records the arguments left after the built-in options in the parameter table: each must be
  // "--name" or "--name=value" (the name up to the first '='), each name once. Throws 0x980007
  // "'%1%' wrong style of command line: use only -- style." or "Wrong style of command line:
  // use each parameter only once."; the entries recorded before a failure stay.
  virtual void ProcessParameters(int argc, char** argv);
  virtual void CreateModules() = 0;
  virtual void Configure() = 0;
  virtual void Reconfigure() = 0;
  virtual void Start(uint64_t count, char** args);
  virtual void Stop();
  // Returns on SIGTERM, SIGINT or SIGQUIT; reconfigures on SIGHUP.
  virtual void WaitForSignals();
  // Start, WaitForSignals, Stop.
  virtual void Run(uint64_t count, char** args);

  const std::map<std::string, std::string>& GetParameters() const { return parameters_; }

  const std::string& GetConfigPath() const { return config_path_; }

 private:
  std::map<std::string, std::string> parameters_;
  ApplicationInfo info_;
  std::string config_path_;
  int32_t exit_code_ = 0;
  std::vector<char*> arguments_;
};

}  // namespace Kestrova
