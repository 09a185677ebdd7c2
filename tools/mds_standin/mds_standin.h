#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/exception.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "connection_manager/connection_manager.h"
#include "logging_lib/logging_class.h"
#include "mds_catcher/mds_requests.h"

// A stand-in for the cluster's metadata servers, for tests and for running the server on one
// machine: it answers the seven metadata-server request types with the server's own request
// classes, keeps a small lock table, and does what its configuration tells it to (its state,
// injected failures and delays, extended information texts). Every request it decides is
// written, as one flushed line, to its journal.
namespace Kestrova::MdsStandin {

// The stand-in's keys, read from its section of the configuration file:
//
// | element     | text                   | meaning                                          |
// |-------------|------------------------|--------------------------------------------------|
// | State       | decimal 0-255          | the GetState answer (default 2, main)            |
// | Conflicts   | (a flag)               | a second lock on a name conflicts unless both    |
// |             |                        | are shared (0x9800A0)                            |
// | Fail        | TYPE:CODE[:COUNT]      | answer TYPE with CODE, COUNT times (default:     |
// |             |                        | always); one element per type                    |
// | Delay       | TYPE:MS                | answer TYPE MS milliseconds late                 |
// | XInfo       | NAME=TEXT              | GetFileXInfo's text for NAME; in TEXT "\n" is a  |
// |             |                        | line break and "\\" a backslash                  |
// | FirstLockId | integer (0x for hex)   | the first lock id granted (default               |
// |             |                        | 0x1122334400000001: its high bits show a 32-bit  |
// |             |                        | truncation)                                      |
// | Journal     | a file path            | where the journal lines go (appended)            |
//
// TYPE is a request class name: GetState, GetLockInfo, LockFile, UnlockFile,
// RenameFileOverwrite, GetFileXInfo or ExtendedOpenCreate. Numbers take a 0x prefix for hex.
struct Settings {
  struct Failure {
    uint32_t code = 0;
    // Answers still to fail; negative: all of them.
    int64_t count = -1;
  };

  unsigned char state = 2;
  bool conflicts = false;
  std::map<std::string, Failure> failures;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, std::string> xinfo;
  unsigned long first_lock_id = 0x1122334400000001;
  std::string journal;
};

// Reads the keys above. A malformed value throws 0x9801FF "The check parameter %1% ended with
// error." naming the element.
Settings ReadSettings(const Xml::Section& section);

// The stand-in's answers. Any thread: one mutex guards the settings and the lock table,
// another the journal.
//
// Lock table rules: LockFile with lock 0 grants a new id (0x9800A0 on a conflict); with a
// known id on the same name it renews the lock at the new level; an unknown id, or one held on
// another name, is 0x9800A1. GetLockInfo answers the level when id and name match, else
// 0x9800A1. UnlockFile of an unknown id succeeds; of an id held on another name is 0x9800A1.
// RenameFileOverwrite moves the lock (when not 0) to the destination name (0x9800A1 when it is
// not held on the source); with Conflicts, another lock on the destination refuses it
// (0x9800A0), as it refuses the exclusive lock a delete of that name takes. GetFileXInfo answers
// the configured text, or 0x980028. ExtendedOpenCreate works as LockFile with its lock type as the
// level; with the flag 0x08 it first drops the name's other locks.
class Service {
 public:
  explicit Service(Settings settings);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Replaces the settings (a SIGHUP); the lock table and the next id stay. A new journal path
  // is opened from then on.
  void Apply(Settings settings);

  // Registers an acceptor per request type on `manager`, which must not outlive this object's
  // use by its connections (the module keeps the service until the process ends).
  void Register(ConnectionManagerImpl& manager);

  // Serves a request read by the server: decides the answer, writes the journal line, and
  // calls `completion` (after the configured delay, on the thread pool). The request's answer
  // fields are filled before the completion runs.
  void Serve(MdsRequests::GetState& request, BasicRequest::Completion completion);
  void Serve(MdsRequests::GetLockInfo& request, BasicRequest::Completion completion);
  void Serve(MdsRequests::LockFile& request, BasicRequest::Completion completion);
  void Serve(MdsRequests::UnlockFile& request, BasicRequest::Completion completion);
  void Serve(MdsRequests::RenameFileOverwrite& request, BasicRequest::Completion completion);
  void Serve(MdsRequests::GetFileXInfo& request, BasicRequest::Completion completion);
  void Serve(MdsRequests::ExtendedOpenCreate& request, BasicRequest::Completion completion);

 private:
  struct Lock {
    std::string name;
    unsigned char level = 0;
  };

  // Runs `decide` under the mutex unless an injected failure answers first, journals
  // "<type> <fields> -> 0x<code>[ <answer>]" and delivers the outcome.
  void Decide(const char* type, const std::string& fields, const std::function<Error()>& decide,
              const std::function<std::string()>& answer, BasicRequest::Completion completion);
  void Journal(const std::string& line);
  // Whether a lock at `level` on `name` meets another lock there (other than `except`).
  bool Conflicts(const std::string& name, unsigned char level, unsigned long except) const
      KESTROVA_REQUIRES(mutex_);
  // LockFile's rule; fills `granted`.
  Error TakeLock(const std::string& name, unsigned long lock, unsigned char level,
                 unsigned long& granted) KESTROVA_REQUIRES(mutex_);

  Mutex mutex_;
  Settings settings_ KESTROVA_GUARDED_BY(mutex_);
  std::map<unsigned long, Lock> locks_ KESTROVA_GUARDED_BY(mutex_);
  unsigned long next_id_ KESTROVA_GUARDED_BY(mutex_);
  Mutex journal_mutex_;
  std::string journal_path_ KESTROVA_GUARDED_BY(journal_mutex_);
  std::ofstream journal_ KESTROVA_GUARDED_BY(journal_mutex_);
};

// The stand-in as the last module of its program: reads its settings with the other modules,
// re-reads them on SIGHUP, and registers its request types on the connection manager, which
// listens by then.
class MdsStandinModule : public Module<MdsStandinModule>, public LoggingLib::LoggingClass {
 public:
  MdsStandinModule();
  MdsStandinModule(const MdsStandinModule&) = delete;
  MdsStandinModule& operator=(const MdsStandinModule&) = delete;
  ~MdsStandinModule() override;

  // Reads the settings; a malformed one throws (see ReadSettings).
  void LoadConfiguration(const Xml::Section& section) override;
  // Re-reads them and logs "Settings loaded. State: %1%." at Event once they are in force.
  void Reconfigure(const Xml::Section& section) override;

  // Registers the request types, then logs "Settings loaded. State: %1%." at Event: from then
  // on the stand-in answers.
  void Start();

  // The acceptors go with the connection manager.
  void Stop() {}

 private:
  std::unique_ptr<Service> service_;
  unsigned int state_ = 0;
};

}  // namespace Kestrova::MdsStandin
