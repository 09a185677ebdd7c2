/*
 * Answers metadata-server requests from configured settings and a lock table held in memory. The
 * module reads its configuration into Settings and gives them to one Service, whose acceptors
 * build a request per stream and pass it to the matching Serve overload. Each overload hands
 * Decide two lambdas, one that settles the outcome under the mutex and one that words the journal
 * entry; Decide then writes the line and completes the request, at once or after a delay. The
 * configuration must be loaded before Start, which registers the acceptors before serving begins.
 * A reload changes the settings inside the same Service, so held locks survive it.
 */
#include "tools/mds_standin/mds_standin.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "common/thread.h"
#include "common/xmlloader.h"
#include "logging_lib/log_context.h"
#include "logging_lib/severity.h"
#include "ssl/server_connection_manager.h"

namespace Kestrova::MdsStandin {
namespace {

// These spellings must equal the type strings the Serve overloads pass to Decide, which looks up
// failures and delays by them. A name missing here could not be configured at all.
const std::set<std::string>& TypeNames() {
  static const std::set<std::string> names = {
      "GetState",     "GetLockInfo",       "LockFile", "UnlockFile", "RenameFileOverwrite",
      "GetFileXInfo", "ExtendedOpenCreate"};
  return names;
}

[[noreturn]] void Refuse(const std::string& element) {
  KESTROVA_THROW(0x9801FF, "The check parameter %1% ended with error.", element);
}

// A whole unsigned number, decimal or (with 0x) hex; refuses anything else.
unsigned long ReadNumber(const std::string& text, const std::string& element) {
  // strtoull would accept a minus sign and wrap the result, turning "-1" into the largest value,
  // so signs are refused before it runs.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    Refuse(element);
  }
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure here.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    Refuse(element);
  }
  return value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// Returns its own argument, so the reference lasts only as long as the string passed in.
const std::string& KnownType(const std::string& type, const std::string& element) {
  if (TypeNames().count(type) == 0) {
    Refuse(element);
  }
  return type;
}

// The configuration parser keeps no line breaks inside a text, so a text names them "\\n"; a
// backslash itself is "\\\\".
std::string Unescape(const std::string& text, const std::string& element) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    if (i + 1 == text.size() || (text[i + 1] != 'n' && text[i + 1] != '\\')) {
      Refuse(element);
    }
    // The increment consumes the second character of the pair, so an escaped backslash followed by
    // n yields a backslash and an n, not a line break.
    plain += text[++i] == 'n' ? '\n' : '\\';
  }
  return plain;
}

std::string Hex(unsigned long value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

std::string Quoted(const std::string& name) {
  return "'" + name + "'";
}

constexpr uint32_t kUnknownLock = 0x9800A1;
constexpr uint32_t kConflict = 0x9800A0;
constexpr uint32_t kNoSuchFile = 0x980028;
// The level of a delete's or a rename's own lock.
constexpr unsigned char kExclusive = 2;

}  // namespace

// Elements that are absent leave the defaults of Settings in place. A second Fail or Delay for one
// type, or a second XInfo for one name, replaces the first.
Settings ReadSettings(const Xml::Section& section) {
  Settings settings;
  if (const std::shared_ptr<Xml::Section> state = section.FindChild("State")) {
    const unsigned long value = ReadNumber(state->GetText(), "State");
    if (value > 255) {
      Refuse("State");
    }
    settings.state = static_cast<unsigned char>(value);
  }
  settings.conflicts = Xml::HasFlag(section, "Conflicts");
  if (const std::shared_ptr<Xml::Section> first = section.FindChild("FirstLockId")) {
    settings.first_lock_id = ReadNumber(first->GetText(), "FirstLockId");
    if (settings.first_lock_id == 0) {
      Refuse("FirstLockId");  // 0 means "no lock" in every request
    }
  }
  if (const std::shared_ptr<Xml::Section> journal = section.FindChild("Journal")) {
    settings.journal = journal->GetText();
  }
  section.ForEachChild([&settings](const Xml::Section& child) {
    const std::string& element = child.GetName();
    if (element == "Fail") {
      const std::vector<std::string> parts = Split(child.GetText(), ':');
      if (parts.size() < 2 || parts.size() > 3) {
        Refuse(element);
      }
      Settings::Failure failure;
      const unsigned long code = ReadNumber(parts[1], element);
      // The code is stored in 32 bits, so a larger number is refused rather than cut: 0x100000028
      // would otherwise turn into 0x28.
      if (code == 0 || code > 0xFFFFFFFF) {
        Refuse(element);
      }
      failure.code = static_cast<uint32_t>(code);
      // Without a count the failure keeps its default of -1 and applies to every request of the
      // type; a count of 0 configures a failure that is not used.
      if (parts.size() == 3) {
        failure.count = static_cast<int64_t>(ReadNumber(parts[2], element));
      }
      settings.failures[KnownType(parts[0], element)] = failure;
    } else if (element == "Delay") {
      const std::vector<std::string> parts = Split(child.GetText(), ':');
      if (parts.size() != 2) {
        Refuse(element);
      }
      settings.delays[KnownType(parts[0], element)] =
          std::chrono::milliseconds(ReadNumber(parts[1], element));
    } else if (element == "XInfo") {
      const std::string& text = child.GetText();
      const std::size_t equals = text.find('=');
      // Only the first '=' separates, so the text may hold more of them. The name must not be
      // empty, but the text may be.
      if (equals == std::string::npos || equals == 0) {
        Refuse(element);
      }
      settings.xinfo[text.substr(0, equals)] = Unescape(text.substr(equals + 1), element);
    }
  });
  return settings;
}

// The first id is taken here, before the settings are moved on, and nowhere else. A reload with
// another FirstLockId therefore leaves the numbering as it is, and ids already granted are not
// handed out again.
Service::Service(Settings settings) : next_id_(settings.first_lock_id) {
  Apply(std::move(settings));
}

Service::~Service() = default;

void Service::Apply(Settings settings) {
  // Copied first because the move below empties the settings, and the path is needed afterwards
  // under the other mutex. The two mutexes are taken one after the other, not nested.
  const std::string journal = settings.journal;
  {
    ScopedLock<Mutex> lock(&mutex_);
    // Failure counts live in the settings, so a reload starts them afresh: a count of 3 with one
    // answer left is back to whatever the new configuration says.
    settings_ = std::move(settings);
  }
  ScopedLock<Mutex> lock(&journal_mutex_);
  // An unchanged path keeps its stream open. An empty new path just closes the old journal, after
  // which lines are dropped.
  if (journal != journal_path_) {
    journal_.close();
    journal_path_ = journal;
    if (!journal_path_.empty()) {
      journal_.open(journal_path_, std::ios::app);
      // Closing a stream that was not open sets its fail bit, but a successful open clears it, so
      // this test reflects the open alone.
      if (!journal_) {
        KESTROVA_THROW(0x9801FF, "The check parameter %1% ended with error.", "Journal");
      }
    }
  }
}

namespace {

// An acceptor that reads a `Request` and has `service` answer it.
template <class Request>
ConnectionManagerImpl::Acceptor AcceptWith(ConnectionManagerImpl& manager, Service& service) {
  // The acceptor keeps references to the manager and the service, so both must outlive every call
  // to it.
  return [&manager, &service](const std::shared_ptr<Network::AsyncStream>& stream,
                              const std::weak_ptr<Dispatcher>& dispatcher) {
    auto request = std::make_shared<Request>();
    // The handler lives inside the request and runs while the server holds the request, so
    // a plain pointer is enough (a shared one would keep a request that never ran alive).
    Request* const raw = request.get();
    request->SetHandler([&service, raw](BasicRequest::Completion completion) {
      service.Serve(*raw, std::move(completion));
    });
    // The journal says what happened; the manager need not log refusals it was told to send.
    manager.ExecuteServerRequest(stream, dispatcher, std::move(request), [](const Error&) {});
  };
}

}  // namespace

// A new request type needs an acceptor here, a Serve overload, and its name in TypeNames if
// failures or delays are to be configured for it.
void Service::Register(ConnectionManagerImpl& manager) {
  manager.AddAcceptor(MdsRequests::kGetStateId, AcceptWith<MdsRequests::GetState>(manager, *this));
  manager.AddAcceptor(MdsRequests::kGetLockInfoId,
                      AcceptWith<MdsRequests::GetLockInfo>(manager, *this));
  manager.AddAcceptor(MdsRequests::kLockFileId, AcceptWith<MdsRequests::LockFile>(manager, *this));
  manager.AddAcceptor(MdsRequests::kUnlockFileId,
                      AcceptWith<MdsRequests::UnlockFile>(manager, *this));
  manager.AddAcceptor(MdsRequests::kRenameFileOverwriteId,
                      AcceptWith<MdsRequests::RenameFileOverwrite>(manager, *this));
  manager.AddAcceptor(MdsRequests::kGetFileXInfoId,
                      AcceptWith<MdsRequests::GetFileXInfo>(manager, *this));
  manager.AddAcceptor(MdsRequests::kExtendedOpenCreateId,
                      AcceptWith<MdsRequests::ExtendedOpenCreate>(manager, *this));
}

// Both callbacks are called before this returns, which lets callers capture locals by reference;
// only the completion may outlive the call.
void Service::Decide(const char* type, const std::string& fields,
                     const std::function<Error()>& decide,
                     const std::function<std::string()>& answer,
                     BasicRequest::Completion completion) {
  Error outcome;
  std::chrono::milliseconds delay{0};
  {
    ScopedLock<Mutex> lock(&mutex_);
    const auto failure = settings_.failures.find(type);
    // A count of 2 fails two requests and then rests at 0, so the third reaches the real decision.
    // A negative count is never lowered. An injected failure skips the decision, leaving the lock
    // table untouched.
    if (failure != settings_.failures.end() && failure->second.count != 0) {
      if (failure->second.count > 0) {
        --failure->second.count;
      }
      outcome = KESTROVA_ERROR(failure->second.code, "Failure 0x%x1% as configured.",
                               static_cast<unsigned long>(failure->second.code));
    } else {
      outcome = decide();
    }
    const auto found = settings_.delays.find(type);
    if (found != settings_.delays.end()) {
      delay = found->second;
    }
  }
  // A GetFileXInfo for f with no configured text gives "GetFileXInfo name='f' -> 0x980028". The
  // mutex is already released here, so concurrent requests may be journalled in another order than
  // they were decided.
  std::string line =
      std::string(type) + (fields.empty() ? "" : " " + fields) + " -> " + Hex(outcome.GetCode());
  if (!outcome) {
    // Runs without the mutex, so an answer callback may read the request but not the settings or
    // the lock table.
    const std::string said = answer();
    if (!said.empty()) {
      line += " " + said;
    }
  }
  // Written before the completion runs, so whoever has received an answer can already find its
  // line in the journal.
  Journal(line);
  if (delay.count() > 0) {
    // Only the reply is late: the lock table changed when the request was decided, and other
    // requests see that during the delay.
    GetExecutionPool()->PostAfter(
        delay, [completion = std::move(completion), outcome] { completion(outcome); });
    return;
  }
  completion(outcome);
}

void Service::Journal(const std::string& line) {
  ScopedLock<Mutex> lock(&journal_mutex_);
  if (journal_.is_open()) {
    journal_ << line << '\n';
    journal_.flush();
  }
}

bool Service::Conflicts(const std::string& name, unsigned char level, unsigned long except) const {
  if (!settings_.conflicts) {
    return false;
  }
  for (const auto& [id, held] : locks_) {
    // Level 0 is shared: two locks at 0 coexist, while 0 against 2 conflicts in either order.
    // Granted ids start above 0, so passing 0 as the exception excludes no lock.
    if (id != except && held.name == name && (level != 0 || held.level != 0)) {
      return true;
    }
  }
  return false;
}

Error Service::TakeLock(const std::string& name, unsigned long lock, unsigned char level,
                        unsigned long& granted) {
  if (lock != 0) {
    const auto held = locks_.find(lock);
    if (held == locks_.end() || held->second.name != name) {
      return KESTROVA_ERROR(kUnknownLock, "No lock 0x%x1% on '%2%'.", lock, name);
    }
  }
  // A renewal ignores its own entry but not those of others, so raising a shared lock to level 2
  // fails while another shared lock exists. The old lock then stays at its old level.
  if (Conflicts(name, level, lock)) {
    return KESTROVA_ERROR(kConflict, "Lock on '%1%' conflicts.", name);
  }
  if (lock == 0) {
    // The id advances only once the lock is certain to be granted, so refused requests use up no
    // numbers.
    lock = next_id_++;
  }
  locks_[lock] = Lock{name, level};
  granted = lock;
  return Error();
}

// Decide calls the first lambda with the mutex held. The thread safety analysis cannot see that
// through a std::function, which is why it is switched off on these lambdas.
void Service::Serve(MdsRequests::GetState& request, BasicRequest::Completion completion) {
  Decide(
      "GetState", "",
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        request.state = static_cast<RedundancyTraits::StateType>(settings_.state);
        return Error();
      },
      [&] { return "state=" + std::to_string(static_cast<unsigned int>(request.state)); },
      std::move(completion));
}

void Service::Serve(MdsRequests::GetLockInfo& request, BasicRequest::Completion completion) {
  Decide(
      "GetLockInfo", "name=" + Quoted(request.name) + " lock=" + Hex(request.lock),
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        const auto held = locks_.find(request.lock);
        if (held == locks_.end() || held->second.name != request.name) {
          return KESTROVA_ERROR(kUnknownLock, "No lock 0x%x1% on '%2%'.", request.lock,
                                request.name);
        }
        request.level = held->second.level;
        return Error();
      },
      [&] { return "level=" + std::to_string(static_cast<unsigned int>(request.level)); },
      std::move(completion));
}

void Service::Serve(MdsRequests::LockFile& request, BasicRequest::Completion completion) {
  Decide(
      "LockFile",
      "name=" + Quoted(request.name) + " lock=" + Hex(request.lock) +
          " level=" + std::to_string(static_cast<unsigned int>(request.level)),
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        return TakeLock(request.name, request.lock, request.level, request.granted);
      },
      [&] { return "lock=" + Hex(request.granted); }, std::move(completion));
}

void Service::Serve(MdsRequests::UnlockFile& request, BasicRequest::Completion completion) {
  Decide(
      "UnlockFile", "name=" + Quoted(request.name) + " lock=" + Hex(request.lock),
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        const auto held = locks_.find(request.lock);
        // An id no longer in the table counts as released, so unlocking twice succeeds both times.
        // Lock 0 takes this path too.
        if (held == locks_.end()) {
          return Error();
        }
        if (held->second.name != request.name) {
          return KESTROVA_ERROR(kUnknownLock, "No lock 0x%x1% on '%2%'.", request.lock,
                                request.name);
        }
        locks_.erase(held);
        return Error();
      },
      [] { return std::string(); }, std::move(completion));
}

void Service::Serve(MdsRequests::RenameFileOverwrite& request,
                    BasicRequest::Completion completion) {
  Decide(
      "RenameFileOverwrite",
      "source=" + Quoted(request.source) + " destination=" + Quoted(request.destination) +
          " lock=" + Hex(request.lock),
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        const auto held = locks_.find(request.lock);
        // For lock 0 the lookup finds nothing, so the iterator may be used only where the lock is
        // known to be nonzero, as here and in the move below.
        if (request.lock != 0 && (held == locks_.end() || held->second.name != request.source)) {
          return KESTROVA_ERROR(kUnknownLock, "No lock 0x%x1% on '%2%'.", request.lock,
                                request.source);
        }
        // Renaming over a locked name replaces the file its holder locked, as a delete would:
        // refused under the same rule as the delete's own exclusive lock.
        if (Conflicts(request.destination, kExclusive, request.lock)) {
          return KESTROVA_ERROR(kConflict, "Lock on '%1%' conflicts.", request.destination);
        }
        // The lock moves only after the conflict check, so a refused rename leaves it on the
        // source. Its level and id stay the same.
        if (request.lock != 0) {
          held->second.name = request.destination;
        }
        return Error();
      },
      [] { return std::string(); }, std::move(completion));
}

void Service::Serve(MdsRequests::GetFileXInfo& request, BasicRequest::Completion completion) {
  Decide(
      "GetFileXInfo", "name=" + Quoted(request.name),
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        const auto text = settings_.xinfo.find(request.name);
        if (text == settings_.xinfo.end()) {
          return KESTROVA_ERROR(kNoSuchFile, "No such file '%1%'.", request.name);
        }
        request.xData = text->second;
        // The journal entry gives only the size, since a configured text may contain line breaks
        // that would split the line.
        return Error();
      },
      [&] { return "size=" + std::to_string(request.xData.size()); }, std::move(completion));
}

void Service::Serve(MdsRequests::ExtendedOpenCreate& request, BasicRequest::Completion completion) {
  Decide(
      "ExtendedOpenCreate",
      "name=" + Quoted(request.name) + " flags=" + Hex(request.flags) +
          " type=" + std::to_string(static_cast<unsigned int>(request.lock_type)) +
          " lock=" + Hex(request.lock),
      [&]() KESTROVA_NO_THREAD_SAFETY_ANALYSIS {
        if ((request.flags & MdsRequests::kReplaceLocks) != 0) {
          // Dropping the other holders first means they cannot conflict with the lock taken next.
          // With lock 0 every lock on the name goes.
          std::erase_if(locks_, [&](const auto& entry) {
            return entry.first != request.lock && entry.second.name == request.name;
          });
        }
        return TakeLock(request.name, request.lock, request.lock_type, request.granted);
      },
      [&] { return "lock=" + Hex(request.granted); }, std::move(completion));
}

MdsStandinModule::MdsStandinModule() {
  AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("MdsStandin"), nullptr));
}

MdsStandinModule::~MdsStandinModule() = default;

void MdsStandinModule::LoadConfiguration(const Xml::Section& section) {
  Settings settings = ReadSettings(section);
  // Read before the move, and kept for the log line that Start writes later.
  const unsigned int state = settings.state;
  service_ = std::make_unique<Service>(std::move(settings));
  state_ = state;
}

void MdsStandinModule::Reconfigure(const Xml::Section& section) {
  // The whole section is parsed before anything is applied, so a malformed value throws while the
  // old settings stay in force. The service must already exist, and it is kept because the
  // acceptors refer to it.
  Settings settings = ReadSettings(section);
  const unsigned int state = settings.state;
  service_->Apply(std::move(settings));
  KESTROVA_LOG(*this, LoggingLib::kEvent, "Settings loaded. State: %1%.", state);
}

void MdsStandinModule::Start() {
  // The connection manager's instance must be set by now, as the pointer is used without a test.
  Ssl::ServerConnectionManager& manager = *Ssl::ServerConnectionManager::instance.load();
  service_->Register(manager);
  // Accepted only now that every request type has its handler.
  manager.StartServing();
  // Logged here rather than at configuration time: the log writer runs from its start on.
  KESTROVA_LOG(*this, LoggingLib::kEvent, "Settings loaded. State: %1%.", state_);
}

}  // namespace Kestrova::MdsStandin
