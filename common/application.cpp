/*
 * Takes the process from its command line to its exit status. Main parses the built-in options
 * into a short-lived table, and answers version or help requests from there, before it has the
 * derived class create and configure the modules. The command line left over then goes through the
 * options module, and Run starts the program, sits in the signal loop and stops it. Errors thrown
 * along the way unwind to Main, which turns them into the returned code.
 */
#include "common/application.h"

#include <signal.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "common/exception.h"
#include "common/module.h"
#include "common/program_options.h"
#include "common/signal_blocker.h"
#include "common/signal_catcher.h"
#include "common/xmlloader.h"
#include "xml/load_file.h"

namespace Kestrova {
namespace {

// Null until an Application is constructed, so one must exist before Execute is called.
Application* g_application = nullptr;

// The termination signals, as bits at (signal number - 1): SIGINT, SIGQUIT, SIGKILL, SIGTERM.
constexpr uint32_t kTerminationSignals = 0x4106;

}  // namespace

Application::Application() {
  g_application = this;
}

Application::~Application() {
  std::clog.flush();
  std::cout.flush();
}

int Application::Execute(int argc, char** argv) {
  return GetInstance()->Main(argc, argv);
}

Application* Application::GetInstance() {
  return g_application;
}

// Used for two tables in one run: the local one in Main, which is needed before any module exists,
// and the options module's own, so both know the same names.
void Application::AddBuiltinOptions(ProgramOptions& options) {
  options.AddOption("config-file", std::make_unique<DefaultOption>("path to configuration file",
                                                                   Xml::kDefaultConfigFile));
  options.AddOption("version",
                    std::make_unique<DefaultBoolOption>("print version of application", "false"));
  options.AddOption("usage",
                    std::make_unique<DefaultBoolOption>("print usage of application", "false"));
  options.AddOption("help",
                    std::make_unique<DefaultBoolOption>("print usage of application", "false"));
}

int Application::Main(int argc, char** argv) {
  // Blocked before any module thread exists, so every thread inherits the mask and the
  // signals reach the process only through the synchronous wait below. Signals left pending
  // at the end (never waited for, or come during the stop) are dropped as it restores the
  // mask, so that a clean stop exits 0.
  const SignalBlocker blocker;
  exit_code_ = 0;
  FillApplicationInfo(info_);
  try {
    ProgramOptions options;
    AddBuiltinOptions(options);
    options.Parse(argc, argv);
    if (options.GetBool("version")) {
      PrintVersion();
      return 0;
    }
    arguments_.assign(argv, argv + argc);
    config_path_ = options.GetString("config-file");
    ProcessParameters(argc, argv);
    // Tested after ProcessParameters, so a malformed argument beside --help ends in error 0x980007
    // instead of the usage text, while --version has already returned by then.
    if (options.GetBool("usage") || options.GetBool("help")) {
      PrintUsage();
      options.PrintUsage(std::cout);
      return 0;
    }
    std::vector<char*> arguments = CreateAndConfigureModules();
    const ProgramOptionsModule* module_options = Module<ProgramOptionsModule>::instance.load();
    // Missing options end the run after the modules are configured but before Start is called.
    if (!module_options->AllSet()) {
      module_options->PrintMissing(std::clog);
      KESTROVA_THROW(0x98001D, "Not all options specified.");
    }
    Run(arguments.size(), arguments.data());
  } catch (const Error& error) {
    // The full code is returned, but a POSIX parent that waits for the process normally sees just
    // the low eight bits of an exit status: 0x98001D would show as 29.
    exit_code_ = static_cast<int32_t>(error.GetCode());
    Error::Report(KESTROVA_TEXT("Error in application main function: %1%."), error);
  } catch (const std::exception& exception) {
    exit_code_ = -1;
    Trace::PrintError(KESTROVA_TEXT("%1%"), Trace::MakeFeeder(std::string(exception.what())));
  }
  return exit_code_;
}

std::vector<char*> Application::CreateAndConfigureModules() {
  // Parsing works on a copy of the pointer list, so arguments_ keeps what Main stored. Parse
  // updates count, and the resize below cuts the copy to that length.
  std::vector<char*> arguments = arguments_;
  int count = static_cast<int>(arguments.size());
  CreateModules();
  ProgramOptionsModule* options = Module<ProgramOptionsModule>::instance.load();
  AddBuiltinOptions(*options);
  options->Parse(count, arguments.data());
  // Comes after Parse, so the command line values are in place before a module reads its
  // configuration.
  Configure();
  arguments.resize(static_cast<std::size_t>(count));
  return arguments;
}

std::shared_ptr<Xml::Section> Application::GetConfigSection() {
  std::shared_ptr<Xml::Section> root = Xml::LoadFile(config_path_, Xml::kRootSectionName);
  if (!root) {
    KESTROVA_THROW(0x980019, "Can't load configuration file '%1%'.", config_path_);
  }
  if (info_.section_name.empty()) {
    return root;
  }
  return (*root)[info_.section_name];
}

void Application::PrintVersion() {
  Trace::Print(
      KESTROVA_TEXT("%1%\n%2%\nVersion: %3%.%4% build %5%"),
      Trace::MakeFeeder(info_.name, info_.description, info_.major, info_.minor, info_.build));
}

void Application::PrintUsage() {
  // Main calls this before CreateModules, when there may be no options module yet; in that case
  // nothing is printed here and Main prints its own table.
  if (ProgramOptionsModule* options = Module<ProgramOptionsModule>::instance.load()) {
    options->PrintUsage(std::cout);
  }
}

void Application::ProcessParameters(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string text = argv[i] != nullptr ? argv[i] : "";
    if (text.size() < 3 || text.compare(0, 2, "--") != 0) {
      KESTROVA_THROW(0x980007, "'%1%' wrong style of command line: use only -- style.", text);
    }
    // Searching from index 2 skips the dashes, and the first '=' splits the text: "--port=80=x"
    // has it at 6, giving the name "port" and the value "80=x". Without '=' the value is empty.
    const std::size_t equals = text.find('=', 2);
    std::string name = text.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
    // Entries recorded before a failure stay in the table.
    if (!parameters_.emplace(std::move(name), std::move(value)).second) {
      KESTROVA_THROW(0x980007, "Wrong style of command line: use each parameter only once.");
    }
  }
}

void Application::Start(uint64_t /*count*/, char** /*args*/) {}

void Application::Stop() {}

void Application::WaitForSignals() {
  SignalCatcher catcher;
  for (const int signal : {SIGTERM, SIGINT, SIGKILL, SIGQUIT, SIGHUP}) {
    catcher.AddSignal(signal);
  }
  for (;;) {
    const int signal = catcher.Wait();
    // Keeps the shift below within 0 to 14. SIGTERM (15) gives 0x4000, which is in the mask;
    // SIGHUP (1) gives bit 0, which is not, so it goes on to the reconfigure test.
    if (signal < 1 || signal > 15) {
      continue;
    }
    if ((kTerminationSignals & (1U << (signal - 1))) != 0) {
      return;
    }
    if (signal == SIGHUP) {
      // Runs inside the loop, so a termination signal that arrives meanwhile is handled after it
      // returns. An exception from it leaves the loop, skips the Stop call in Run and reaches
      // Main's handlers.
      Reconfigure();
    }
  }
}

void Application::Run(uint64_t count, char** args) {
  Start(count, args);
  WaitForSignals();
  Stop();
}

}  // namespace Kestrova
