// A seeded random run checked against a reference model: three clients lock, open (extended
// open, every flag and type), write, rename, swap, clone, delete and read files of a small
// tree on the real server over TLS, one request at a time or two at once, each with lock 0 or
// a lock it holds, also after its file was deleted or renamed by another client; now and then
// a lock request waits behind a stream and another request displaces it. The model below knows
// the tree and who holds which lock on which name; it is written from what each request
// promises, not from the server's tables. After every step the answers' classes and the files
// on disk must be one of the outcomes the model allows; for two requests at once, either
// order, or a conflict refusal of either that left nothing behind. Some pairs are made on
// purpose, as races random pairs meet too seldom: a lock-0 swap beside a locked rename, a rename
// into a folder beside the folder's own rename, a locked rename beside a lock-0 delete of its
// source, and a replace under a lock beside a lock-0 rename of its file. After those, after
// steps that may leave a lock behind at the metadata server, and at the end, its locks (read
// from its journal) must be the clients' locks.
//
// Two front ends serve the tree, as the operator's manual tells a cluster of several to run:
// one storage root, one metadata server, and every locked request opening its file by name.
// Each request goes to either (the seed chooses), pairs sent at once too. The admission of
// operations on one file is each front end's own, so two requests at once through two front
// ends on one file are sent only when one of them changes a name (a rename, a folder rename
// or a delete) and the other is a write of one file or a name change too, or when they are a
// lock-0 swap and a rename: the file system orders those, and the outcomes are the orders one
// front end allows. Two writes of one file through two front ends are kept apart only by locks
// the metadata server refuses, which this one grants.
//
// The seed is printed first. To replay or to run longer, set KESTROVA_MODEL_SEED and
// KESTROVA_MODEL_STEPS and run e2e_test with --gtest_filter='ModelRunTest.*'. A seed makes the
// same requests again as long as each pair sent at once ends the same way; the steps before a
// failure are printed with it, so a sequence that raced can be replayed one request at a time,
// and so are the server's last log lines (its folder goes with the test).
// Names go out in many spellings of the one name the model knows; KESTROVA_MODEL_SPELLINGS=0
// sends that name instead, with the same requests otherwise, to tell whether a failure comes
// from a spelling.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helper.h"
#include "gateway/file_server_process_helper.h"
#include "test_client/file_server_requests.h"
#include "test_client/test_client.h"

namespace Kestrova {
namespace {

using TestClient::Client;
using Testing::FileServerProcess;

// The client certificate's prefix: every client path lands below this folder of the root.
constexpr char kOwner[] = "owner2";
constexpr int kClients = 3;
constexpr std::size_t kMostLocks = 3;
constexpr std::size_t kDefaultSteps = 150;
// A refusal that leaves everything as it was: a conflicting operation, a displaced waiter, or
// a file gone under a racing open.
constexpr uint32_t kConflict = 0x9801F7;
constexpr uint32_t kDisplaced = 0x980410;
constexpr uint32_t kNoSuchFile = 0x980028;
// A name with a ".." component, two names of one file given to a swap, or an extended open
// that truncates without an exclusive lock.
constexpr uint32_t kRefusedName = 0x98005C;
// The extended open's flags.
constexpr uint8_t kOpenCreate = 0x01;
constexpr uint8_t kOpenTruncate = 0x02;
constexpr uint8_t kOpenNewFile = 0x04;
constexpr uint8_t kOpenReplaceLocks = 0x08;

const std::vector<std::string>& FileNames() {
  static const std::vector<std::string> names = {"a", "b", "d/x", "d/y", "e/x"};
  return names;
}

const std::vector<std::string>& FolderNames() {
  static const std::vector<std::string> names = {"d", "e"};
  return names;
}

std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

enum class Kind {
  Lock,
  Renew,
  Unlock,
  Create,
  Replace,
  Append,
  Truncate,
  Sparse,
  Rename,
  RenameFolder,
  Swap,
  Clone,
  Delete,
  Read,
  ExtendedOpen
};

struct Op {
  Kind kind = Kind::Read;
  int client = 0;
  // The front end the request goes to: 0 or 1.
  int front = 0;
  std::string path;
  // The second name: rename's and clone's destination, swap's second file.
  std::string path2;
  // What the request sends for `path` and `path2`: the name itself or another spelling of it,
  // which must name the same file; `bad_name` when one of them has a ".." component instead,
  // which must be refused before anything is done.
  std::string sent;
  std::string sent2;
  bool bad_name = false;
  uint64_t lock = 0;
  // Swap's lock on the second file.
  uint64_t lock2 = 0;
  // Lock, renew and extended open: the lock type.
  uint8_t type = 0;
  // Extended open: its flags.
  uint8_t flags = 0;
  std::string data;
  // Truncate: the new size.
  uint64_t size = 0;
  std::vector<uint64_t> offsets;

  std::string Describe() const {
    static const char* const kNames[] = {"Lock",   "Renew",    "Unlock", "Create", "Replace",
                                         "Append", "Truncate", "Sparse", "Rename", "RenameFolder",
                                         "Swap",   "Clone",    "Delete", "Read",   "ExtendedOpen"};
    std::ostringstream text;
    text << "c" << client << (front == 0 ? "@A " : "@B ") << kNames[static_cast<int>(kind)] << " "
         << path;
    if (sent != path) {
      text << " as '" << sent << "'";
    }
    if (!path2.empty()) {
      text << " " << path2;
      if (sent2 != path2) {
        text << " as '" << sent2 << "'";
      }
    }
    text << std::hex << " lock=0x" << lock;
    if (kind == Kind::Swap) {
      text << " lock2=0x" << lock2;
    }
    if (kind == Kind::ExtendedOpen) {
      text << " flags=0x" << static_cast<int>(flags);
    }
    text << std::dec;
    if (kind == Kind::Lock || kind == Kind::Renew || kind == Kind::ExtendedOpen) {
      text << " type=" << static_cast<int>(type);
    }
    if (!data.empty()) {
      text << " data='" << data << "'";
    }
    if (kind == Kind::Truncate) {
      text << " size=" << size;
    }
    for (const uint64_t offset : offsets) {
      text << " " << offset;
    }
    return text.str();
  }
};

// A lock a client holds: the name the metadata server holds it on, its level, and whether the
// file that name stood for when the server last opened it under the lock may since have gone
// from the name (deleted, or renamed away without the lock). A request under such a lock may
// be refused, but if it is answered 0 its bytes must be in the file it names. A lock that an
// extended open replacing the name's locks took from the metadata server (`dropped`) is no
// longer known there: a request under it may be refused, or run on a handle the server still
// has for it, in the file it names.
struct HeldLock {
  int client = 0;
  std::string name;
  uint8_t level = 0;
  bool unsure = false;
  bool dropped = false;
};

struct Model {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::map<uint64_t, HeldLock> locks;
};

enum class Class {
  Ok,
  Error,
  // An error that changed nothing of its own request: kConflict, kDisplaced, kNoSuchFile.
  Refused,
  // Exactly kNoSuchFile: a rename under a lock whose source is gone from the name.
  Missing,
  // 0 or kNoSuchFile, with nothing changed: a delete under a lock whose file is gone from the
  // name (which counts as deleted, or is answered missing).
  Gone,
  // Exactly kRefusedName.
  BadName
};

const char* ClassName(Class value) {
  static const char* const kNames[] = {"ok", "error", "refused", "missing", "gone", "bad name"};
  return kNames[static_cast<int>(value)];
}

bool Matches(Class expected, uint32_t code) {
  switch (expected) {
    case Class::Ok:
      return code == 0;
    case Class::Error:
      return code != 0;
    case Class::Refused:
      return code == kConflict || code == kDisplaced || code == kNoSuchFile;
    case Class::Missing:
      return code == kNoSuchFile;
    case Class::Gone:
      return code == 0 || code == kNoSuchFile;
    case Class::BadName:
      return code == kRefusedName;
  }
  return false;
}

struct Outcome {
  Class expected = Class::Ok;
  Model after;
  // Read: the bytes the answer must carry.
  std::optional<std::string> read;
};

void MakeFile(Model& model, const std::string& path) {
  model.files[path];
  if (!Parent(path).empty()) {
    model.folders.insert(Parent(path));
  }
}

// Every lock held on `name`, or below it when it is a folder, loses its sure file.
void Unsettle(Model& model, const std::string& name) {
  for (auto& [id, held] : model.locks) {
    if (held.name == name || Below(held.name, name)) {
      held.unsure = true;
    }
  }
}

// What the locked open of a request finds.
enum class Opened {
  // Missing under a shared lock, whose open only reads: any error.
  Failed,
  // Missing under a normal or exclusive lock, for a request that adds no data: exactly
  // kNoSuchFile, and nothing made.
  Missing,
  ReadOnly,
  Writable
};

// Only a request that adds data (create, append, replace) brings a missing file (and its
// folders) into being under a lock: any other would act on an empty file the client never
// made (a truncate would grow it, a rename or swap would move it over another file).
bool CreatesUnderLock(Kind kind) {
  return kind == Kind::Create || kind == Kind::Append || kind == Kind::Replace;
}

// The locked open of a request of `kind` under `lock` on `path`: opened for writing under a
// normal or exclusive lock, read-only under a shared one; a missing file is made only when
// the request adds data and the lock writes.
Opened LockedOpen(Model& model, Kind kind, uint64_t lock, const std::string& path) {
  const HeldLock& held = model.locks.at(lock);
  if (model.files.count(path) == 0) {
    if (held.level == 0) {
      return Opened::Failed;
    }
    if (!CreatesUnderLock(kind)) {
      return Opened::Missing;
    }
    MakeFile(model, path);
  }
  return held.level != 0 ? Opened::Writable : Opened::ReadOnly;
}

// Whether `op` runs under a lock whose open would create `path` (so that a refusal after the
// open may leave the new empty file behind). Only a create, an append or a replace (which
// needs an exclusive lock) creates, and a lock the metadata server no longer knows opens
// nothing.
bool OpenWouldCreate(const Model& model, const Op& op, uint64_t lock, const std::string& path) {
  if (!CreatesUnderLock(op.kind) || lock == 0) {
    return false;
  }
  const HeldLock& held = model.locks.at(lock);
  return held.level != 0 && (op.kind != Kind::Replace || held.level == 2) && !held.dropped &&
         model.files.count(path) == 0;
}

Outcome Missing(const Model& before) {
  return {Class::Missing, before, std::nullopt};
}

Outcome Fail(const Model& before) {
  return {Class::Error, before, std::nullopt};
}

Outcome Done(Model after) {
  return {Class::Ok, std::move(after), std::nullopt};
}

// The one outcome of `op` on `before` when each lock names its file surely.
Outcome ApplySure(const Model& before, const Op& op) {
  Model model = before;
  auto& files = model.files;
  // A write to one file: lock 0 opens it without creating (append creates), a lock opens it
  // as LockedOpen says; `write` changes the bytes.
  const auto single = [&](bool create_without_lock,
                          const std::function<void(std::string&)>& write) {
    if (op.lock == 0) {
      if (files.count(op.path) == 0) {
        if (!create_without_lock) {
          return Fail(before);
        }
        MakeFile(model, op.path);
      }
    } else {
      const Opened opened = LockedOpen(model, op.kind, op.lock, op.path);
      if (opened == Opened::Missing) {
        return Missing(before);
      }
      if (opened != Opened::Writable) {
        return Fail(before);
      }
    }
    write(files[op.path]);
    if (op.lock != 0) {
      model.locks.at(op.lock).unsure = false;
    }
    return Done(model);
  };
  switch (op.kind) {
    case Kind::Lock:
    case Kind::Renew:
    case Kind::Unlock:
      break;  // answered by the metadata server's ids; see ApplyLock
    case Kind::Create:
      if (op.lock == 0) {
        return Fail(before);
      }
      return single(false, [&](std::string& bytes) { bytes += op.data; });
    case Kind::Replace:
      if (op.lock == 0 || model.locks.at(op.lock).level != 2) {
        return Fail(before);
      }
      MakeFile(model, op.path);
      files[op.path] = op.data;
      model.locks.at(op.lock).unsure = false;
      return Done(model);
    case Kind::Append:
      return single(true, [&](std::string& bytes) { bytes += op.data; });
    case Kind::Truncate:
      return single(false, [&](std::string& bytes) { bytes.resize(op.size, '\0'); });
    case Kind::Sparse:
      return single(false, [&](std::string& bytes) {
        for (std::size_t at = 0; at + 1 < op.offsets.size(); at += 2) {
          for (uint64_t byte = op.offsets[at]; byte < op.offsets[at + 1] && byte < bytes.size();
               ++byte) {
            bytes[byte] = '\0';
          }
        }
      });
    case Kind::Delete:
      // Under a lock a file gone from the name is not made to be deleted anew (nor are its
      // folders): nothing changes.
      if (op.lock != 0 && files.count(op.path) == 0) {
        return {Class::Gone, before, std::nullopt};
      }
      files.erase(op.path);
      Unsettle(model, op.path);
      return Done(model);
    case Kind::Rename: {
      // Under a lock a missing source is not made (an empty file would replace the
      // destination): the answer says it is missing, and the lock stays where it was.
      if (op.lock != 0 && files.count(op.path) == 0) {
        return Missing(before);
      }
      if (files.count(op.path) == 0) {
        // The parent-directory retry makes the destination's folder before failing again.
        if (!Parent(op.path2).empty()) {
          model.folders.insert(Parent(op.path2));
        }
        return Fail(model);
      }
      std::string bytes = std::move(files[op.path]);
      files.erase(op.path);
      MakeFile(model, op.path2);
      files[op.path2] = std::move(bytes);
      // Other locks on the old name stay there at the metadata server; the lock the rename
      // ran under moves with the file.
      Unsettle(model, op.path);
      if (op.lock != 0) {
        HeldLock& held = model.locks.at(op.lock);
        held.name = op.path2;
        held.unsure = false;
      }
      return Done(model);
    }
    case Kind::RenameFolder: {
      if (model.folders.count(op.path) == 0) {
        return Fail(before);
      }
      for (const auto& [name, bytes] : files) {
        if (Below(name, op.path2)) {
          return Fail(before);  // a folder that is not empty is not replaced
        }
      }
      std::map<std::string, std::string> moved;
      for (auto& [name, bytes] : files) {
        moved[Below(name, op.path) ? op.path2 + name.substr(op.path.size()) : name] =
            std::move(bytes);
      }
      files = std::move(moved);
      model.folders.erase(op.path);
      model.folders.insert(op.path2);
      Unsettle(model, op.path);
      return Done(model);
    }
    case Kind::Swap: {
      if (op.path == op.path2) {
        return {Class::BadName, before, std::nullopt};
      }
      // The two opens run at once, and the first error to arrive is the answer: exactly
      // kNoSuchFile only when every failed open is a locked one that found its file missing.
      bool failed = false;
      bool missing = false;
      for (const auto& [path, lock] :
           {std::pair(op.path, op.lock), std::pair(op.path2, op.lock2)}) {
        const Opened opened = lock != 0                ? LockedOpen(model, op.kind, lock, path)
                              : files.count(path) != 0 ? Opened::Writable
                                                       : Opened::Failed;
        failed = failed || opened == Opened::Failed;
        missing = missing || opened == Opened::Missing;
      }
      if (failed) {
        return Fail(before);
      }
      if (missing) {
        return Missing(before);
      }
      std::swap(files[op.path], files[op.path2]);
      return Done(model);
    }
    case Kind::Clone:
      if (op.lock != 0) {
        const Opened opened = LockedOpen(model, op.kind, op.lock, op.path);
        if (opened == Opened::Missing) {
          return Missing(before);
        }
        if (opened == Opened::Failed) {
          return Fail(before);
        }
      }
      if (files.count(op.path) == 0 && !Parent(op.path2).empty()) {
        model.folders.insert(Parent(op.path2));  // made by the parent-directory retry
      }
      if (files.count(op.path) == 0 || files.count(op.path2) != 0) {
        return Fail(model);  // with the folder the retry may have made
      }
      MakeFile(model, op.path2);
      files[op.path2] = files[op.path];
      return Done(model);
    case Kind::Read:
      if (files.count(op.path) == 0) {
        return Fail(before);
      }
      return {Class::Ok, model, files[op.path]};
    case Kind::ExtendedOpen:
      break;  // answered with a lock id; see ExtendedOpenOutcome
  }
  return Fail(before);
}

bool Dropped(const Model& model, uint64_t lock) {
  return lock != 0 && model.locks.at(lock).dropped;
}

// The outcomes `op` may have run to the end with. Under a lock whose file is unsure, or which
// the metadata server no longer knows, the request may be refused (leaving everything as it
// was: a missing file is made only once the request is admitted), or run on the file its name
// stands for now; a rename or delete under a lock the metadata server knows, whose file is
// gone from the name, makes nothing.
std::vector<Outcome> Outcomes(const Model& model, const Op& op) {
  if (op.bad_name) {
    return {{Class::BadName, model, std::nullopt}};
  }
  const bool dropped = Dropped(model, op.lock) || Dropped(model, op.lock2);
  if (!dropped && (op.lock == 0 || !model.locks.at(op.lock).unsure)) {
    return {ApplySure(model, op)};
  }
  Outcome ran = ApplySure(model, op);
  if (!dropped && (ran.expected == Class::Missing || ran.expected == Class::Gone)) {
    return {std::move(ran)};
  }
  std::vector<Outcome> outcomes = {Fail(model)};
  if (ran.expected == Class::Ok) {
    outcomes.push_back(std::move(ran));
  }
  return outcomes;
}

// The outcome of `op` refused for a conflict with another operation on its file: nothing
// changed (a locked open makes a missing file only once the request is admitted).
std::vector<Outcome> Refusals(const Model& model) {
  return {{Class::Refused, model, std::nullopt}};
}

// What an extended open does: the metadata server grants a new lock or keeps the client's at
// the type (after dropping the name's other locks when it replaces them), the file is opened,
// made or emptied as the flags say, and the lock holds the open handle. A new lock whose open
// fails is given back; a kept lock is only ever sent with flags its open meets (see Make). The
// lock granted is the caller's to add; `size` is what the answer must say.
struct OpenOutcome {
  Class expected = Class::Ok;
  Model after;
  uint64_t size = 0;
};

OpenOutcome ExtendedOpenOutcome(const Model& before, const Op& op) {
  if (op.bad_name || ((op.flags & kOpenTruncate) != 0 && op.type != 2)) {
    return {Class::BadName, before};
  }
  Model model = before;
  if ((op.flags & kOpenReplaceLocks) != 0) {
    for (auto& [id, held] : model.locks) {
      held.dropped = held.dropped || (id != op.lock && held.name == op.path);
    }
  }
  const bool exists = model.files.count(op.path) != 0;
  if (!exists && (op.flags & kOpenCreate) == 0) {
    return {Class::Missing, model};
  }
  if (exists && (op.flags & kOpenCreate) != 0 && (op.flags & kOpenNewFile) != 0) {
    return {Class::Error, model};
  }
  MakeFile(model, op.path);
  if ((op.flags & kOpenTruncate) != 0) {
    model.files[op.path].clear();
  }
  if (op.lock != 0) {
    HeldLock& held = model.locks.at(op.lock);
    held.level = op.type;
    held.unsure = false;
  }
  const uint64_t size = model.files[op.path].size();
  return {Class::Ok, std::move(model), size};
}

// Whether `op` takes an admission on a file, and can be refused by one running there.
bool Admits(const Op& op) {
  if (op.bad_name) {
    return false;
  }
  switch (op.kind) {
    case Kind::Create:
    case Kind::Replace:
    case Kind::Delete:
    case Kind::Rename:
    case Kind::RenameFolder:
      return true;
    case Kind::Append:
    case Kind::Truncate:
    case Kind::Sparse:
    case Kind::Clone:
      return op.lock != 0;
    case Kind::Swap:
      return op.lock != 0 || op.lock2 != 0;
    default:
      return false;
  }
}

// Whether one of two requests is a lock-0 swap and the other a file rename.
bool SwapAndRename(const Op& one, const Op& two) {
  const auto swap = [](const Op& op) {
    return op.kind == Kind::Swap && op.lock == 0 && op.lock2 == 0 && !op.bad_name;
  };
  return (swap(one) && two.kind == Kind::Rename) || (swap(two) && one.kind == Kind::Rename);
}

// Whether two requests name the same file, or a folder and a file below it.
bool Overlap(const Op& one, const Op& two) {
  for (const std::string* first : {&one.path, &one.path2}) {
    for (const std::string* second : {&two.path, &two.path2}) {
      if (!first->empty() && !second->empty() &&
          (*first == *second || Below(*first, *second) || Below(*second, *first))) {
        return true;
      }
    }
  }
  return false;
}

// Whether two requests through two front ends may name one file at once: the file system
// orders a name change (rename, folder rename, delete) against another or against a write of
// one file, so either order is the outcome; two writes of one file are kept apart only by the
// metadata server's locks, and a swap's or a clone's two files by neither.
bool ChangesAName(const Op& op) {
  return op.kind == Kind::Rename || op.kind == Kind::RenameFolder || op.kind == Kind::Delete;
}

bool WritesOneFile(const Op& op) {
  return ChangesAName(op) || op.kind == Kind::Create || op.kind == Kind::Replace ||
         op.kind == Kind::Append || op.kind == Kind::Truncate || op.kind == Kind::Sparse;
}

bool OrderedAcrossFrontEnds(const Op& one, const Op& two) {
  return one.front == two.front || !Overlap(one, two) || SwapAndRename(one, two) ||
         (ChangesAName(one) && WritesOneFile(two)) || (ChangesAName(two) && WritesOneFile(one));
}

// What the server and the disk showed after a step.
struct Seen {
  uint32_t code = 0;
  std::optional<std::string> read;
  uint64_t lock = 0;
  // Extended open: the size it answered.
  uint64_t size = 0;
};

struct Disk {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};

Disk ReadTree(const std::filesystem::path& root) {
  Disk disk;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = std::filesystem::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      disk.folders.insert(name);
    } else {
      disk.files[name] = Testing::ReadDisk(it->path());
    }
  }
  return disk;
}

std::string Hex(uint64_t value) {
  std::ostringstream hex;
  hex << std::hex << value;
  return hex.str();
}

// The value of `key` in a metadata-server journal line after `from` (up to the next blank,
// quotes taken off); "" when absent.
std::string JournalValue(const std::string& line, const std::string& key, std::size_t from = 0) {
  const std::size_t at = line.find(" " + key + "=", from);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t begin = at + key.size() + 2;
  std::string value = line.substr(begin, line.find(' ', begin) - begin);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string Show(const std::map<std::string, std::string>& files) {
  std::ostringstream text;
  for (const auto& [name, bytes] : files) {
    text << "  " << name << " = '";
    for (const char byte : bytes) {
      text << (byte == '\0' ? '.' : byte);
    }
    text << "'\n";
  }
  return text.str();
}

// Folders may appear only where the step's requests named a file or a folder (a create,
// a rename's or clone's destination, or the parent-directory retry of a failed one).
bool FoldersAllowed(const Model& model, const Disk& disk, const std::vector<Op>& ops) {
  for (const std::string& folder : disk.folders) {
    if (model.folders.count(folder) != 0) {
      continue;
    }
    bool named = false;
    for (const Op& op : ops) {
      named = named || folder == Parent(op.path) || folder == Parent(op.path2) ||
              (op.kind == Kind::RenameFolder && folder == op.path2);
    }
    if (!named) {
      return false;
    }
  }
  return true;
}

// A front end of the cluster: every request under a lock opens its file by name.
FileServerProcess::Options FrontEnd(const std::string& suffix) {
  FileServerProcess::Options options;
  options.extra_configuration = "<OpenLockedFilesByName/>";
  options.folder_suffix = suffix;
  return options;
}

class ModelRun {
 public:
  ModelRun(uint64_t seed, std::size_t steps, bool spellings)
      : random_(seed), steps_(steps), seed_text_(std::to_string(seed)), spellings_(spellings) {}

  void Go() {
    server_.UseMdsStandin();
    ASSERT_TRUE(server_.Start());
    second_.JoinClusterOf(server_);
    ASSERT_TRUE(second_.Start());
    root_ = server_.Root() / kOwner;
    server_.WriteFile(std::string(kOwner) + "/a", "alpha");
    server_.WriteFile(std::string(kOwner) + "/d/x", "xray");
    model_.files = {{"a", "alpha"}, {"d/x", "xray"}};
    model_.folders = {"d"};
    for (int front = 0; front < 2; ++front) {
      for (int client = 0; client < kClients; ++client) {
        clients_[front].push_back(Server(front).Connect("client_owner2"));
        ASSERT_TRUE(clients_[front].back());
      }
    }
    for (std::size_t step = 0; step < steps_ && !::testing::Test::HasFailure(); ++step) {
      // The server logs every request to a pipe this process reads only when asked: read it
      // now and then, so that a long run does not leave the server's log writer blocked.
      if (step % 50 == 0) {
        server_.Output();
        second_.Output();
      }
      if (step % 5000 == 0 && step != 0) {
        std::cout << "step " << step << " agrees" << std::endl;  // for runs by hand
      }
      const uint64_t roll = random_() % 40;
      if (roll == 0) {
        Displace(step);
      } else if (roll < 10) {
        Pair(step);
      } else {
        Single(step);
      }
    }
    if (!::testing::Test::HasFailure()) {
      CheckMdsLocks("the end");
    }
    for (auto& front : clients_) {
      front.clear();
    }
    for (FileServerProcess* server : {&second_, &server_}) {
      EXPECT_EQ(Testing::CommandFlowsNotBackToZero(*server), "");
      EXPECT_EQ(server->Stop(), 0) << server->Program().Errors();
      EXPECT_EQ(Testing::UnpairedHandles(server->JournalLines()), std::vector<std::string>{});
    }
  }

 private:
  uint64_t Pick(uint64_t count) { return random_() % count; }

  const std::string& AnyFile() { return FileNames()[Pick(FileNames().size())]; }

  std::string Data() {
    std::string data = std::to_string(++written_) + ":";
    const std::size_t size = 1 + Pick(24);
    for (std::size_t at = 0; at < size; ++at) {
      data += static_cast<char>('a' + Pick(26));
    }
    return data;
  }

  // The locks `client` holds on `path` that a request may name: sure ones the metadata server
  // knows, or, when `unsure`, any.
  std::vector<uint64_t> LocksOn(int client, const std::string& path, bool unsure) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, held] : model_.locks) {
      if (held.client == client && held.name == path &&
          (unsure || (!held.unsure && !held.dropped))) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  // A lock of `client` on `path` for a request (0 when none or by chance).
  uint64_t LockFor(int client, const std::string& path, bool unsure = false) {
    const std::vector<uint64_t> ids = LocksOn(client, path, unsure);
    if (ids.empty() || Pick(5) == 0) {
      return 0;
    }
    return ids[Pick(ids.size())];
  }

  // A file `client` holds a lock on (any file when it holds none), so that locked requests
  // come often.
  std::string LockedFile(int client, bool unsure) {
    std::vector<std::string> names;
    for (const auto& [id, held] : model_.locks) {
      if (held.client == client && (unsure || (!held.unsure && !held.dropped))) {
        names.push_back(held.name);
      }
    }
    return names.empty() || Pick(3) == 0 ? AnyFile() : names[Pick(names.size())];
  }

  // A file another client holds a lock on (any file when none does), so that files go away
  // under the locks of others.
  std::string OthersLockedFile(int client) {
    std::vector<std::string> names;
    for (const auto& [id, held] : model_.locks) {
      if (held.client != client) {
        names.push_back(held.name);
      }
    }
    return names.empty() ? AnyFile() : names[Pick(names.size())];
  }

  // `name` as the request sends it: mostly another spelling that must name the same file
  // (separators doubled or written "::", "." components, a leading "/", "./" or "::", a
  // trailing separator), now and then one with a ".." component, which must be refused.
  std::string Spell(const std::string& name, bool& bad, bool allow_bad = true) {
    if (Pick(3) == 0) {
      return name;
    }
    if (Pick(40) == 0 && allow_bad) {
      bad = true;
      return Pick(2) == 0 ? "q/../" + name : name + "::..";
    }
    static const char* const kHeads[] = {"", "", "/", "./", "::", "//"};
    static const char* const kSeparators[] = {"/", "/", "//", "/./", "::", "::::", ":://"};
    static const char* const kTails[] = {"", "", "/", "::", "/."};
    std::string text = kHeads[Pick(std::size(kHeads))];
    for (std::size_t start = 0;;) {
      const std::size_t slash = name.find('/', start);
      if (slash == std::string::npos) {
        text += name.substr(start);
        break;
      }
      text += name.substr(start, slash - start) + kSeparators[Pick(std::size(kSeparators))];
      start = slash + 1;
    }
    text += kTails[Pick(std::size(kTails))];
    return spellings_ ? text : name;
  }

  // A random request (see Choose) with the names it sends and the front end it goes to.
  Op Make(int client, bool alone) {
    Op op = Choose(client, alone);
    op.front = static_cast<int>(Pick(2));
    op.sent = Spell(op.path, op.bad_name);
    op.sent2 = op.path2.empty() ? "" : Spell(op.path2, op.bad_name);
    return op;
  }

  std::string OtherFile(const std::string& path) {
    std::string other = AnyFile();
    while (other == path) {
      other = AnyFile();
    }
    return other;
  }

  // A random request of `client`; `alone` allows those whose answers are only known one at a
  // time (lock ids, reads, requests under unsure locks, locked swaps).
  Op Choose(int client, bool alone) {
    Op op;
    op.client = client;
    std::size_t held = 0;
    for (const auto& [id, lock] : model_.locks) {
      held += lock.client == client ? 1 : 0;
    }
    for (;;) {
      const uint64_t roll = Pick(100);
      if (alone && Pick(16) == 0) {
        if (ChooseExtendedOpen(op, held)) {
          return op;
        }
        op = Op();
        op.client = client;
        continue;
      }
      if (alone && roll < 12 && held < kMostLocks) {
        op.kind = Kind::Lock;
        op.path = AnyFile();
        op.type = static_cast<uint8_t>(Pick(3));
      } else if (alone && roll < 20 && held > 0) {
        op.kind = Pick(3) == 0 ? Kind::Renew : Kind::Unlock;
        std::vector<uint64_t> ids;
        for (const auto& [id, lock] : model_.locks) {
          if (lock.client == client) {
            ids.push_back(id);
          }
        }
        op.lock = ids[Pick(ids.size())];
        op.path = model_.locks.at(op.lock).name;
        op.type = static_cast<uint8_t>(Pick(3));
      } else if (roll < 20) {
        continue;
      } else if (roll < 34) {
        op.kind = Kind::Create;
        op.path = LockedFile(client, alone);
        op.lock = LockFor(client, op.path, alone);
        op.data = Data();
      } else if (roll < 40) {
        op.kind = Kind::Replace;
        op.path = LockedFile(client, alone);
        op.lock = LockFor(client, op.path, alone);
        op.data = Data();
      } else if (roll < 48) {
        op.kind = Kind::Append;
        op.path = LockedFile(client, alone);
        op.lock = Pick(2) == 0 ? 0 : LockFor(client, op.path, alone);
        op.data = Data();
      } else if (roll < 53) {
        op.kind = Kind::Truncate;
        op.path = LockedFile(client, alone);
        op.lock = LockFor(client, op.path, alone);
        op.size = Pick(40);
      } else if (roll < 57) {
        op.kind = Kind::Sparse;
        op.path = LockedFile(client, alone);
        op.lock = LockFor(client, op.path, alone);
        for (uint64_t pairs = 1 + Pick(2); pairs > 0; --pairs) {
          const uint64_t start = Pick(30);
          op.offsets.push_back(start);
          op.offsets.push_back(start + Pick(12));
        }
      } else if (roll < 66) {
        op.kind = Kind::Rename;
        op.path = Pick(4) == 0 ? OthersLockedFile(client) : LockedFile(client, alone);
        op.path2 = OtherFile(op.path);
        op.lock = LockFor(client, op.path, alone);
      } else if (roll < 69) {
        op.kind = Kind::RenameFolder;
        op.path = FolderNames()[Pick(2)];
        op.path2 = op.path == "d" ? "e" : "d";
      } else if (roll < 75) {
        op.kind = Kind::Swap;
        op.path = LockedFile(client, false);
        op.path2 = Pick(20) == 0 ? op.path : OtherFile(op.path);
        // Locked swaps one request at a time; their locked opens make no missing file, so a
        // lock may be on a file that is not there.
        if (alone) {
          op.lock = LockFor(client, op.path);
          op.lock2 = op.path2 == op.path ? 0 : LockFor(client, op.path2);
        }
      } else if (roll < 80) {
        op.kind = Kind::Clone;
        op.path = LockedFile(client, false);
        op.path2 = OtherFile(op.path);
        op.lock = LockFor(client, op.path);
      } else if (roll < 90) {
        op.kind = Kind::Delete;
        op.path = Pick(4) == 0 ? OthersLockedFile(client) : LockedFile(client, alone);
        op.lock = LockFor(client, op.path, alone);
      } else if (alone) {
        op.kind = Kind::Read;
        op.path = AnyFile();
      } else {
        continue;
      }
      return op;
    }
  }

  // An extended open of a file, every flag and type: a new lock, or one `op.client` holds on
  // the file (whose open must then succeed: a kept lock whose open fails has its new type at
  // the metadata server and its old handle at the server, which the model does not follow).
  // False when the client may take no new lock.
  bool ChooseExtendedOpen(Op& op, std::size_t held) {
    op.kind = Kind::ExtendedOpen;
    op.path = LockedFile(op.client, true);
    op.flags = static_cast<uint8_t>(Pick(16));
    op.type = static_cast<uint8_t>(Pick(3));
    std::vector<uint64_t> kept;
    for (const auto& [id, lock] : model_.locks) {
      if (lock.client == op.client && lock.name == op.path && !lock.dropped) {
        kept.push_back(id);
      }
    }
    if (!kept.empty() && Pick(3) != 0) {
      op.lock = kept[Pick(kept.size())];
      if (model_.files.count(op.path) == 0) {
        op.flags |= kOpenCreate;
      } else if ((op.flags & kOpenCreate) != 0) {
        op.flags &= static_cast<uint8_t>(~kOpenNewFile);
      }
      return true;
    }
    return held < kMostLocks;
  }

  FileServerProcess& Server(int front) { return front == 0 ? server_ : second_; }

  Client& Connection(int client, int front) { return *clients_[front][client]; }

  // Sends `op` and waits for its answer; a failed connection fails the test.
  Seen Send(const Op& op) {
    Seen seen;
    Client& client = Connection(op.client, op.front);
    std::optional<uint32_t> code;
    switch (op.kind) {
      case Kind::Lock:
      case Kind::Renew: {
        const auto answer = TestClient::LockFile(client, op.sent, "", op.lock, op.type);
        if (answer) {
          code = answer->code;
          seen.lock = answer->value.value_or(0);
        }
        break;
      }
      case Kind::Unlock:
        code = TestClient::UnlockFile(client, op.sent, "", op.lock);
        break;
      case Kind::ExtendedOpen: {
        const auto answer =
            TestClient::ExtendedOpen(client, {op.sent, "", op.flags, op.lock, op.type});
        if (answer) {
          code = answer->code;
          seen.lock = answer->value ? answer->value->lock : 0;
          seen.size = answer->value ? answer->value->size : 0;
        }
        break;
      }
      case Kind::Create:
      case Kind::Replace:
        code =
            Testing::CreateOrReplace(client, op.sent, op.lock, op.data, op.kind == Kind::Replace);
        break;
      case Kind::Append:
        code = Testing::AppendOnNewConnection(Server(op.front), op.sent, op.lock, op.data);
        break;
      case Kind::Truncate:
        code = TestClient::TruncateFile(client, op.sent, "", op.lock, op.size);
        break;
      case Kind::Sparse:
        code = TestClient::SparseFile(client, op.sent, "", op.lock, op.offsets);
        break;
      case Kind::Rename:
      case Kind::RenameFolder:
        code = TestClient::RenameFile(client, op.sent, op.sent2, "", "", op.lock);
        break;
      case Kind::Swap:
        code = TestClient::SwapFiles(client, {op.sent, "", op.lock}, {op.sent2, "", op.lock2});
        break;
      case Kind::Clone:
        code = TestClient::CloneFile(client, {op.sent, "", op.lock}, op.sent2, "");
        break;
      case Kind::Delete:
        code = TestClient::DeleteFile(client, op.sent, "", op.lock);
        break;
      case Kind::Read: {
        const auto answer = TestClient::ReadFile(client, op.sent, "", 0, UINT64_MAX);
        if (answer) {
          code = answer->code != 0 ? answer->code : answer->final_code;
          seen.read = answer->data;
        }
        break;
      }
    }
    if (!code) {
      ADD_FAILURE() << op.Describe() << ": no answer: " << client.LastError();
      seen.code = ~0U;
    } else {
      seen.code = *code;
    }
    // A long request keeps its connection after any final code; only a broken one is
    // replaced, so that the run can show what else went wrong.
    if (!code) {
      clients_[op.front][op.client] = Server(op.front).Connect("client_owner2");
    }
    return seen;
  }

  // The outcome among `outcomes` that the answers and the disk show, if any.
  std::optional<Model> Find(const std::vector<std::pair<std::vector<Class>, Outcome>>& outcomes,
                            const std::vector<Seen>& seen, const Disk& disk,
                            const std::vector<Op>& ops) {
    for (const auto& [classes, outcome] : outcomes) {
      bool agrees = outcome.after.files == disk.files && FoldersAllowed(model_, disk, ops);
      for (std::size_t at = 0; agrees && at < seen.size(); ++at) {
        agrees = Matches(classes[at], seen[at].code);
      }
      // A read checks its bytes (one request at a time only).
      agrees = agrees && (!outcome.read || seen[0].read == outcome.read);
      if (agrees) {
        Model after = outcome.after;
        after.folders = disk.folders;
        return after;
      }
    }
    return std::nullopt;
  }

  std::string Report(const std::vector<std::pair<std::vector<Class>, Outcome>>& outcomes,
                     const std::vector<Seen>& seen, const Disk& disk, const std::vector<Op>& ops) {
    std::ostringstream text;
    text << "seed " << seed_text_ << "; last steps:\n";
    const std::size_t from = history_.size() > 60 ? history_.size() - 60 : 0;
    for (std::size_t at = from; at < history_.size(); ++at) {
      text << "  " << history_[at] << "\n";
    }
    text << "answers:";
    for (const Seen& one : seen) {
      text << std::hex << " 0x" << one.code << std::dec;
      if (one.read) {
        text << " read '" << *one.read << "'";
      }
    }
    text << "\non disk:\n" << Show(disk.files) << "model allowed:\n";
    for (const auto& [classes, outcome] : outcomes) {
      for (const Class value : classes) {
        text << " " << ClassName(value);
      }
      if (outcome.read) {
        text << " read '" << *outcome.read << "'";
      }
      text << "\n" << Show(outcome.after.files);
    }
    // Where the locks the requests named came from: every step and every metadata server
    // request that named one of them.
    std::vector<std::string> ids;
    for (const Op& op : ops) {
      for (const uint64_t lock : {op.lock, op.lock2}) {
        if (lock != 0) {
          std::ostringstream hex;
          hex << std::hex << lock;
          ids.push_back(hex.str());
        }
      }
    }
    for (const std::string& id : ids) {
      text << "steps naming 0x" << id << ":\n";
      for (const std::string& line : history_) {
        if (line.find(id) != std::string::npos) {
          text << "  " << line << "\n";
        }
      }
      text << "metadata server requests naming 0x" << id << ":\n";
      for (const std::string& line : server_.Mds().JournalLines()) {
        if (line.find(id) != std::string::npos) {
          text << "  " << line << "\n";
        }
      }
    }
    // The server's folder goes with the test: what it logged for the last requests is kept
    // here.
    text << "server log tail:\n" << LogTail();
    return text.str();
  }

  // The server's last log lines and the metadata server's last journal lines, to show what a
  // request that is refused again and again meets.
  std::string LogTail() {
    const auto tail = [](const std::string& text, std::size_t lines) {
      std::size_t at = text.size();
      for (std::size_t seen = 0; at > 0 && seen <= lines;) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
          return text;
        }
        ++seen;
      }
      return text.substr(at);
    };
    std::string mds;
    for (const std::string& line : server_.Mds().JournalLines()) {
      mds += line + "\n";
    }
    return "front end A:\n" + tail(server_.Output(), 60) + "\nfront end B:\n" +
           tail(second_.Output(), 60) + "\nmetadata server:\n" + tail(mds, 40);
  }

  void Single(std::size_t step) { Run(step, Make(static_cast<int>(Pick(kClients)), true)); }

  // One request alone.
  void Run(std::size_t step, const Op& op) {
    history_.push_back(std::to_string(step) + ": " + op.Describe());
    // A request may meet the admission of the previous one, which ends only when that command
    // is freed after its answer: a refusal that changed nothing is tried again.
    Seen seen;
    Disk disk;
    for (int attempt = 0; attempt < 200; ++attempt) {
      seen = Send(op);
      disk = ReadTree(root_);
      if (op.kind == Kind::Lock || op.kind == Kind::Renew || op.kind == Kind::Unlock) {
        // The metadata server grants and renews every lock it knows, on the name it knows it
        // by; a name with a ".." component is refused before it is asked.
        if (op.bad_name) {
          ASSERT_EQ(seen.code, kRefusedName) << Report({}, {seen}, disk, {op});
        } else if (op.kind == Kind::Renew && model_.locks.at(op.lock).dropped) {
          ASSERT_NE(seen.code, 0U) << Report({}, {seen}, disk, {op});
        } else {
          ASSERT_EQ(seen.code, 0U) << Report({}, {seen}, disk, {op});
          ApplyLock(op, seen.lock);
        }
        ASSERT_EQ(disk.files, model_.files) << Report({}, {seen}, disk, {op});
        model_.folders = disk.folders;
        return;
      }
      if (op.kind == Kind::ExtendedOpen) {
        return ExtendedOpenStep(op, seen, disk);
      }
      std::vector<std::pair<std::vector<Class>, Outcome>> outcomes;
      for (Outcome& outcome : Outcomes(model_, op)) {
        outcomes.push_back({{outcome.expected}, std::move(outcome)});
      }
      if (const std::optional<Model> after = Find(outcomes, {seen}, disk, {op})) {
        model_ = *after;
        CheckLockStayed(op, seen);
        return;
      }
      if (seen.code == kConflict || seen.code == kDisplaced) {
        std::vector<std::pair<std::vector<Class>, Outcome>> refusals;
        for (Outcome& outcome : Refusals(model_)) {
          refusals.push_back({{outcome.expected}, std::move(outcome)});
        }
        if (const std::optional<Model> after = Find(refusals, {seen}, disk, {op})) {
          model_ = *after;
          std::this_thread::yield();
          continue;
        }
      }
      FAIL() << Report(outcomes, {seen}, disk, {op});
    }
    FAIL() << op.Describe() << ": still refused after 200 attempts; "
           << Report({}, {seen}, disk, {op});
  }

  // An extended open (one at a time: its lock id is only known from its answer).
  void ExtendedOpenStep(const Op& op, const Seen& seen, const Disk& disk) {
    OpenOutcome outcome = ExtendedOpenOutcome(model_, op);
    const auto report = [&] {
      return Report({{{outcome.expected}, {outcome.expected, outcome.after, std::nullopt}}}, {seen},
                    disk, {op});
    };
    ASSERT_TRUE(Matches(outcome.expected, seen.code)) << report();
    ASSERT_EQ(disk.files, outcome.after.files) << report();
    if (outcome.expected == Class::Ok) {
      ASSERT_EQ(seen.size, outcome.size) << report();
      if (op.lock != 0) {
        ASSERT_EQ(seen.lock, op.lock) << report();
      } else {
        ASSERT_NE(seen.lock, 0U) << report();
        ASSERT_EQ(outcome.after.locks.count(seen.lock), 0U) << report() << "lock id granted twice";
        outcome.after.locks[seen.lock] = HeldLock{op.client, op.path, op.type, false, false};
        history_.back() += " -> 0x" + Hex(seen.lock);
      }
    }
    model_ = std::move(outcome.after);
    model_.folders = disk.folders;
    // A new lock whose open failed must have been given back.
    CheckMdsLocks(history_.back());
  }

  // Makes `ops` a rename of a file under a lock of the first client and a lock-0 swap of that
  // file and another by the second client, when the first holds such a lock.
  void SwapBesideRename(std::vector<Op>& ops) {
    const std::optional<Op> rename = LockedRename(ops[0].client);
    if (!rename) {
      return;
    }
    Op swap;
    swap.kind = Kind::Swap;
    swap.client = ops[1].client;
    swap.path = OtherFile(rename->path);
    swap.path2 = rename->path;
    if (Pick(2) == 0) {
      std::swap(swap.path, swap.path2);
    }
    ops = {*rename, swap};
    SpellPair(ops);
  }

  // The sure locks of `client` on a file that is there, or any lock at `level` it holds the
  // metadata server still knows (sure or not) when `level` is given.
  std::vector<uint64_t> PairLocks(int client, std::optional<uint8_t> level = std::nullopt) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, held] : model_.locks) {
      if (held.client != client || held.dropped) {
        continue;
      }
      if (level ? held.level == *level : !held.unsure && model_.files.count(held.name) != 0) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  // A rename of `client` under one of its sure locks on a file that is there (PairLocks) to
  // another file, not yet spelled; nullopt when it holds no such lock.
  std::optional<Op> LockedRename(int client) {
    const std::vector<uint64_t> locks = PairLocks(client);
    if (locks.empty()) {
      return std::nullopt;
    }
    Op rename;
    rename.kind = Kind::Rename;
    rename.client = client;
    rename.lock = locks[Pick(locks.size())];
    rename.path = model_.locks.at(rename.lock).name;
    rename.path2 = OtherFile(rename.path);
    return rename;
  }

  void SpellPair(std::vector<Op>& ops) {
    for (Op& op : ops) {
      op.sent = Spell(op.path, op.bad_name, false);
      op.sent2 = op.path2.empty() ? "" : Spell(op.path2, op.bad_name, false);
    }
  }

  // Makes `ops` a rename of a top-level file (under a lock of the first client when it holds
  // one) into a folder, beside a lock-0 rename of that folder by the second client: the two
  // file-system calls and the two re-keyings may each run in either order, and a rename that
  // finds its folder gone makes it again.
  void RenameIntoRenamedFolder(std::vector<Op>& ops) {
    Op folder;
    folder.kind = Kind::RenameFolder;
    folder.client = ops[1].client;
    folder.path = FolderNames()[Pick(2)];
    folder.path2 = folder.path == "d" ? "e" : "d";
    Op rename;
    rename.kind = Kind::Rename;
    rename.client = ops[0].client;
    std::vector<uint64_t> locks;
    for (const uint64_t id : PairLocks(rename.client)) {
      if (Parent(model_.locks.at(id).name).empty()) {
        locks.push_back(id);
      }
    }
    if (!locks.empty() && Pick(4) != 0) {
      rename.lock = locks[Pick(locks.size())];
      rename.path = model_.locks.at(rename.lock).name;
    } else {
      rename.path = Pick(2) == 0 ? "a" : "b";
    }
    rename.path2 = folder.path + (Pick(2) == 0 ? "/x" : "/y");
    ops = {rename, folder};
    SpellPair(ops);
  }

  // Makes `ops` a rename under a sure lock of the first client beside a lock-0 delete of its
  // source by the second. Whichever wins, through one front end or two, a refused rename
  // leaves the lock on its source at the metadata server (see CheckLockStayed).
  void DeleteBesideLockedRename(std::vector<Op>& ops) {
    const std::optional<Op> rename = LockedRename(ops[0].client);
    if (!rename) {
      return;
    }
    Op del;
    del.kind = Kind::Delete;
    del.client = ops[1].client;
    del.path = rename->path;
    ops = {*rename, del};
    SpellPair(ops);
  }

  // Makes `ops` a replace under an exclusive lock of the first client (its file there or not)
  // beside a lock-0 rename of that file by the second: a replace refused for the rename's
  // admission must leave no file behind for the rename to move over its destination.
  void RenameBesideLockedReplace(std::vector<Op>& ops) {
    const std::vector<uint64_t> locks = PairLocks(ops[0].client, 2);
    if (locks.empty()) {
      return;
    }
    Op replace;
    replace.kind = Kind::Replace;
    replace.client = ops[0].client;
    replace.lock = locks[Pick(locks.size())];
    replace.path = model_.locks.at(replace.lock).name;
    replace.data = Data();
    Op rename;
    rename.kind = Kind::Rename;
    rename.client = ops[1].client;
    rename.path = replace.path;
    rename.path2 = OtherFile(rename.path);
    ops = {replace, rename};
    SpellPair(ops);
  }

  // A stream under a lock runs on a file x; a relock of a lock on x, or a new lock on x, waits
  // behind it; then a lock-0 rename over x, or a new exclusive lock on x, displaces the waiter
  // (or, coming first, is displaced by it). Whatever the waiter is answered, the metadata
  // server holds a relocked lock at its new type, so the lock goes on at that type; a new lock
  // that is displaced must have been given back there.
  void Displace(std::size_t step) {
    std::vector<uint64_t> streams;
    for (const auto& [id, held] : model_.locks) {
      if (!held.unsure && !held.dropped && held.level != 0 && model_.files.count(held.name) != 0) {
        streams.push_back(id);
      }
    }
    if (streams.empty()) {
      return Single(step);
    }
    const uint64_t stream_lock = streams[Pick(streams.size())];
    const std::string x = model_.locks.at(stream_lock).name;
    // A replace runs exclusive, so that a waiter of every level waits behind it.
    const bool replace = model_.locks.at(stream_lock).level == 2 && Pick(4) != 0;
    bool bad = false;
    const std::string stream_sent = Spell(x, bad, false);
    const std::string first = Data();
    const std::string last = Data();
    Op waiter;
    waiter.path = x;
    waiter.type = static_cast<uint8_t>(Pick(3));
    const uint64_t kind = Pick(6);
    if (kind < 4) {
      std::vector<uint64_t> on_x;
      for (const auto& [id, held] : model_.locks) {
        if (held.name == x && !held.dropped) {
          on_x.push_back(id);
        }
      }
      waiter.kind = Kind::Renew;
      waiter.lock = Pick(2) == 0 ? stream_lock : on_x[Pick(on_x.size())];
      waiter.client = model_.locks.at(waiter.lock).client;
      // Down to shared, or up from it.
      if (Pick(2) == 0) {
        waiter.type = model_.locks.at(waiter.lock).level == 0 ? 1 + Pick(2) : 0;
      }
    } else {
      // A new lock, or an extended open of a new lock (which opens the file before it waits:
      // only a lock displaces it, since a rename over the file between its open and its wait
      // would leave it a handle on the file the rename unlinked).
      waiter.kind = kind == 4 ? Kind::Lock : Kind::ExtendedOpen;
      waiter.client = static_cast<int>(Pick(kClients));
    }
    waiter.sent = Spell(x, bad, false);
    Op displacer;
    displacer.client = (waiter.client + 1 + static_cast<int>(Pick(kClients - 1))) % kClients;
    if (Pick(2) == 0 && waiter.kind != Kind::ExtendedOpen) {
      displacer.kind = Kind::Rename;
      displacer.path = OtherFile(x);
      displacer.path2 = x;
      displacer.sent = Spell(displacer.path, bad, false);
      displacer.sent2 = Spell(x, bad, false);
    } else {
      displacer.kind = Kind::Lock;
      displacer.path = x;
      displacer.type = 2;
      displacer.sent = Spell(x, bad, false);
    }
    history_.push_back(std::to_string(step) + ": displace: " + (replace ? "Replace" : "Create") +
                       " stream on " + x + " as '" + stream_sent + "' lock=0x" + Hex(stream_lock) +
                       " data='" + first + "' then '" + last + "' | waiting " + waiter.Describe() +
                       " | then " + displacer.Describe());

    // The waiter waits behind the stream's admission, which is its front end's own: the three
    // go through one front end.
    const int front = static_cast<int>(Pick(2));
    waiter.front = front;
    displacer.front = front;
    const std::unique_ptr<Client> streamer = Server(front).Connect("client_owner2");
    ASSERT_TRUE(streamer);
    std::optional<TestClient::WriteFileStart> start;
    // The previous step's admissions end when its command is freed: a conflict is tried again.
    for (int attempt = 0; attempt < 200; ++attempt) {
      ASSERT_TRUE(TestClient::StartLongRequest(
          *streamer, replace ? TestClient::kReplaceFileRequestId : TestClient::kCreateFileRequestId,
          TestClient::FileLockParameters(stream_sent, "", stream_lock)));
      start = TestClient::ReceiveWriteFileStart(*streamer, replace);
      ASSERT_TRUE(start) << streamer->LastError();
      if (start->code != kConflict) {
        break;
      }
      std::this_thread::yield();
    }
    ASSERT_EQ(start->code, 0U) << Report({}, {}, ReadTree(root_), {}) << "the stream was refused";
    ASSERT_TRUE(streamer->SendRaw(TestClient::SampleFrame(first)));
    const auto send_lock = [this](const Op& op) {
      if (op.kind == Kind::ExtendedOpen) {
        return Connection(op.client, op.front)
            .Send(TestClient::kExtendedOpenCreateRequestId,
                  TestClient::ExtendedOpenBody({op.sent, "", op.flags, op.lock, op.type}),
                  TestClient::ExtendedOpenAnswerShape());
      }
      return Connection(op.client, op.front)
          .Send(TestClient::kLockFileRequestId,
                TestClient::LockFileBody(op.sent, "", op.lock, op.type), {TestClient::Field::U64});
    };
    // Only the journal's lines after this point are read (the lines before it stay for
    // CheckMdsLocks, which reads from its own point).
    std::uint64_t journaled = mds_read_;
    server_.Mds().JournalLinesAfter(&journaled);
    ASSERT_TRUE(send_lock(waiter));
    // The waiter is queued as soon as the server has the metadata server's answer: the
    // displacer goes once that answer is out (coming first, it is displaced instead).
    const auto asked = [&] {
      std::uint64_t from = journaled;
      for (const std::string& line : server_.Mds().JournalLinesAfter(&from)) {
        if (line.starts_with("LockFile ") || line.starts_with("ExtendedOpenCreate ")) {
          return true;
        }
      }
      return false;
    };
    Testing::PollUntil(asked);
    Seen renamed;
    if (displacer.kind == Kind::Rename) {
      for (int attempt = 0; attempt < 200; ++attempt) {
        renamed = Send(displacer);
        if (renamed.code != kConflict) {
          break;
        }
        std::this_thread::yield();
      }
    } else {
      ASSERT_TRUE(send_lock(displacer));
    }
    ASSERT_TRUE(streamer->SendRaw(TestClient::SampleFrame(last, true)));
    const std::optional<uint32_t> ended = streamer->ReadU32();
    ASSERT_TRUE(ended) << streamer->LastError();
    std::vector<Seen> seen(2);
    for (const Op* op : {&waiter, &displacer}) {
      if (op->kind == Kind::Rename) {
        continue;
      }
      Client& client = Connection(op->client, op->front);
      const std::optional<TestClient::Response> answer = client.Receive();
      ASSERT_TRUE(answer) << op->Describe() << ": no answer: " << client.LastError();
      Seen& one = seen[op == &waiter ? 0 : 1];
      one.code = answer->code;
      if (answer->code == 0 && op->kind == Kind::ExtendedOpen) {
        const auto opened = TestClient::DecodeExtendedOpenAnswer(answer->body);
        one.lock = opened ? opened->lock : 0;
      } else if (answer->code == 0) {
        one.lock = TestClient::DecodeLockFileAnswer(answer->body).value_or(0);
      }
    }
    if (displacer.kind == Kind::Rename) {
      seen[1] = renamed;
    }
    const Disk disk = ReadTree(root_);

    // The stream's bytes are in the file that stood at x when it began; a rename over x comes
    // after them.
    Model model = model_;
    model.files[x] = replace ? first + last : model.files[x] + first + last;
    std::vector<std::string> faults;
    if (*ended != 0) {
      faults.push_back("the stream ended 0x" + Hex(*ended));
    }
    if (displacer.kind == Kind::Rename) {
      Outcome outcome = ApplySure(model, displacer);
      if (!Matches(outcome.expected, seen[1].code)) {
        faults.push_back(std::string("the rename was expected ") + ClassName(outcome.expected));
      }
      model = std::move(outcome.after);
    }
    for (const Op* op : {&waiter, &displacer}) {
      const Seen& one = seen[op == &waiter ? 0 : 1];
      if (op->kind == Kind::Renew) {
        if (one.code != 0 && one.code != kDisplaced) {
          faults.push_back("the relock was answered 0x" + Hex(one.code));
        }
        model.locks.at(op->lock).level = op->type;
      } else if (op->kind == Kind::Lock || op->kind == Kind::ExtendedOpen) {
        if (one.code == 0 && one.lock != 0 && model.locks.count(one.lock) == 0) {
          model.locks[one.lock] = HeldLock{op->client, x, op->type, false, false};
          history_.back() += " (" + op->Describe() + " -> 0x" + Hex(one.lock) + ")";
        } else if (one.code != kDisplaced) {
          faults.push_back("a new lock was answered 0x" + Hex(one.code) + " lock 0x" +
                           Hex(one.lock));
        }
      }
    }
    std::ostringstream answers;
    answers << "stream final 0x" << Hex(*ended) << ", waiter 0x" << Hex(seen[0].code)
            << ", displacer 0x" << Hex(seen[1].code);
    history_.back() += ": " + answers.str();
    if (disk.files != model.files) {
      faults.push_back("the files differ");
    }
    if (!faults.empty()) {
      std::string text;
      for (const std::string& fault : faults) {
        text += fault + "\n";
      }
      FAIL() << text
             << Report({{{Class::Ok}, {Class::Ok, model, std::nullopt}}}, seen, disk,
                       {waiter, displacer});
    }
    model.folders = disk.folders;
    model_ = std::move(model);
    CheckMdsLocks(history_.back());
    // The relocked lock writes, at the level it now has.
    if (waiter.kind == Kind::Renew && !::testing::Test::HasFailure()) {
      Op write;
      write.kind = Kind::Create;
      write.client = waiter.client;
      write.path = x;
      write.sent = Spell(x, bad, false);
      write.lock = waiter.lock;
      write.data = Data();
      Run(step, write);
    }
  }

  // The locks the metadata server holds, from its journal, must be the locks the clients hold
  // and the server has not dropped: every lock a command took for itself was given back, and
  // so was every new lock whose grant the client never learned.
  void CheckMdsLocks(const std::string& where) {
    for (std::string& line : server_.Mds().JournalLinesAfter(&mds_read_)) {
      mds_journal_.push_back(std::move(line));
    }
    const std::vector<std::string>& lines = mds_journal_;
    for (; mds_lines_ < lines.size(); ++mds_lines_) {
      const std::string& line = lines[mds_lines_];
      const std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) {
        continue;
      }
      const bool ok = line.compare(arrow + 4, 4, "0x0 ") == 0 || line.size() == arrow + 7;
      const uint64_t lock = std::strtoull(JournalValue(line, "lock").c_str(), nullptr, 16);
      const uint64_t granted =
          std::strtoull(JournalValue(line, "lock", arrow).c_str(), nullptr, 16);
      if (line.starts_with("ExtendedOpenCreate ") &&
          (std::strtoull(JournalValue(line, "flags").c_str(), nullptr, 16) & kOpenReplaceLocks) !=
              0) {
        std::erase_if(mds_locks_, [&](const auto& entry) {
          return entry.first != lock && entry.second == JournalValue(line, "name");
        });
      }
      if (!ok) {
        continue;
      }
      if (line.starts_with("LockFile ") || line.starts_with("ExtendedOpenCreate ")) {
        mds_locks_[granted] = JournalValue(line, "name");
      } else if (line.starts_with("UnlockFile ")) {
        mds_locks_.erase(lock);
      } else if (line.starts_with("RenameFileOverwrite ") && lock != 0) {
        mds_locks_[lock] = JournalValue(line, "destination");
      }
    }
    std::set<uint64_t> expected;
    for (const auto& [id, held] : model_.locks) {
      if (!held.dropped) {
        expected.insert(id);
      }
    }
    std::set<uint64_t> held;
    for (const auto& [id, name] : mds_locks_) {
      held.insert(id);
    }
    if (held == expected) {
      return;
    }
    std::ostringstream text;
    text << "after " << where << ": the metadata server holds locks the clients do not, or not "
         << "those they hold; seed " << seed_text_ << "\n";
    for (const uint64_t id : held) {
      if (expected.count(id) == 0) {
        text << "  held there only: 0x" << Hex(id) << " on '" << mds_locks_.at(id) << "'\n";
      }
    }
    for (const uint64_t id : expected) {
      if (held.count(id) == 0) {
        text << "  held by a client only: 0x" << Hex(id) << "\n";
      }
    }
    for (const auto& [id, name] : mds_locks_) {
      if (expected.count(id) == 0) {
        text << "metadata server requests naming 0x" << Hex(id) << ":\n";
        for (const std::string& line : lines) {
          if (line.find(Hex(id)) != std::string::npos) {
            text << "  " << line << "\n";
          }
        }
      }
    }
    text << "last steps:\n";
    for (std::size_t at = history_.size() > 20 ? history_.size() - 20 : 0; at < history_.size();
         ++at) {
      text << "  " << history_[at] << "\n";
    }
    FAIL() << text.str();
  }

  void ApplyLock(const Op& op, uint64_t granted) {
    if (op.kind == Kind::Unlock) {
      model_.locks.erase(op.lock);
      return;
    }
    if (op.kind == Kind::Renew) {
      EXPECT_EQ(granted, op.lock) << op.Describe();
      model_.locks.at(op.lock).level = op.type;
      return;
    }
    ASSERT_NE(granted, 0U) << op.Describe();
    ASSERT_EQ(model_.locks.count(granted), 0U) << op.Describe() << ": lock id granted twice";
    history_.back() += " -> 0x" + Hex(granted);
    model_.locks[granted] = HeldLock{op.client, op.path, op.type, false, false};
    // A new normal or exclusive lock makes sure the file exists.
    if (op.type != 0 && model_.files.count(op.path) == 0) {
      MakeFile(model_, op.path);
    }
  }

  // Two requests of two clients sent at once: any order, or a conflict refusal of one that
  // meets the other (or the previous step's) admission.
  void Pair(std::size_t step) {
    const int first = static_cast<int>(Pick(kClients));
    const int second = (first + 1 + static_cast<int>(Pick(kClients - 1))) % kClients;
    // A request that takes no admission (lock 0 append, truncate, sparse, swap, clone) may run
    // between the steps of another on the same file, a replace's truncation and its data or
    // one sparse region and the next: such pairs go to different files, where any order is
    // one of the two. A lock-0 swap beside a rename is the exception, and is made on purpose
    // now and then: the rename moves the whole file, before the swap opens it or after, or
    // between its open and its exchange, when the swap exchanges the file under its new name.
    std::vector<Op> ops = {Make(first, false), Make(second, false)};
    // Pairs made on purpose now and then: races that random pairs meet too seldom. After each,
    // the metadata server's locks are checked against the clients'.
    bool on_purpose = true;
    bool chosen = true;
    switch (Pick(32)) {
      case 0:
      case 1:
      case 2:
      case 3:
        SwapBesideRename(ops);
        on_purpose = false;
        break;
      case 4:
      case 5:
        RenameIntoRenamedFolder(ops);
        break;
      case 6:
      case 7:
        DeleteBesideLockedRename(ops);
        break;
      case 8:
      case 9:
        RenameBesideLockedReplace(ops);
        break;
      default:
        on_purpose = false;
        chosen = false;
        break;
    }
    // A pair made on purpose goes through either front end each, as random requests do.
    if (chosen) {
      for (Op& op : ops) {
        op.front = static_cast<int>(Pick(2));
      }
    }
    const auto unordered = [](const Op& one, const Op& two) {
      return ((!Admits(one) || !Admits(two)) && Overlap(one, two) && !SwapAndRename(one, two)) ||
             !OrderedAcrossFrontEnds(one, two);
    };
    for (int attempt = 0; attempt < 20 && unordered(ops[0], ops[1]); ++attempt) {
      ops[1] = Make(second, false);
    }
    if (unordered(ops[0], ops[1])) {
      return Single(step);
    }
    history_.push_back(std::to_string(step) + ": at once " + ops[0].Describe() + " | " +
                       ops[1].Describe());
    std::vector<Seen> seen(2);
    std::thread other([&] { seen[1] = Send(ops[1]); });
    seen[0] = Send(ops[0]);
    other.join();
    const Disk disk = ReadTree(root_);
    const bool swap_and_rename = SwapAndRename(ops[0], ops[1]);
    const auto variants = [swap_and_rename](const Model& model, const Op& op) {
      std::vector<Outcome> all = Outcomes(model, op);
      if (Admits(op)) {
        for (Outcome& refused : Refusals(model)) {
          all.push_back(std::move(refused));
        }
      }
      // A swap whose file the rename moved after the swap opened it finds the other file at
      // the name, and exchanges nothing.
      if (swap_and_rename && op.kind == Kind::Swap) {
        all.push_back(Fail(model));
      }
      return all;
    };
    std::vector<std::pair<std::vector<Class>, Outcome>> outcomes;
    for (const bool swapped : {false, true}) {
      const Op& one = ops[swapped ? 1 : 0];
      const Op& two = ops[swapped ? 0 : 1];
      for (const Outcome& a : variants(model_, one)) {
        for (Outcome& b : variants(a.after, two)) {
          std::vector<Class> classes = {a.expected, b.expected};
          if (swapped) {
            std::swap(classes[0], classes[1]);
          }
          outcomes.push_back({classes, {Class::Ok, std::move(b.after), std::nullopt}});
        }
      }
      // A rename or clone into a missing folder makes the folder and tries once more: a folder
      // rename beside it may move the new folder away between the two, and the second try
      // fails as the first did.
      if ((one.kind == Kind::Rename || one.kind == Kind::Clone) && !Parent(one.path2).empty() &&
          model_.folders.count(Parent(one.path2)) == 0) {
        Model made = model_;
        made.folders.insert(Parent(one.path2));
        for (Outcome& b : variants(made, two)) {
          std::vector<Class> classes = {Class::Error, b.expected};
          if (swapped) {
            std::swap(classes[0], classes[1]);
          }
          outcomes.push_back({classes, {Class::Ok, std::move(b.after), std::nullopt}});
        }
      }
      // A locked open makes a missing file once admitted, before it registers the handle: a
      // request that takes no admission of the name (a rename of a folder above it) may move
      // the new file away meanwhile; the first one, admitted already, then opens what its name
      // stands for anew and runs in full. Refused, it made nothing.
      if (!OpenWouldCreate(model_, one, one.lock, one.path)) {
        continue;
      }
      Model created = model_;
      MakeFile(created, one.path);
      for (const Outcome& b : variants(created, two)) {
        for (Outcome& a : Outcomes(b.after, one)) {
          std::vector<Class> classes = {a.expected, b.expected};
          if (swapped) {
            std::swap(classes[0], classes[1]);
          }
          outcomes.push_back({classes, {Class::Ok, std::move(a.after), std::nullopt}});
        }
      }
    }
    if (const std::optional<Model> after = Find(outcomes, seen, disk, ops)) {
      model_ = *after;
      for (std::size_t at = 0; at < ops.size(); ++at) {
        CheckLockStayed(ops[at], seen[at]);
      }
      if (on_purpose && !::testing::Test::HasFailure()) {
        CheckMdsLocks(history_.back());
      }
      return;
    }
    FAIL() << Report(outcomes, seen, disk, ops);
  }

  // A rename under a lock renames at the metadata server, which moves the lock to the
  // destination, before the file system's rename. One that then finds no source (deleted, or
  // moved away by a folder rename beside it, through either front end) or no destination
  // folder (moved away by a folder rename beside it after the retry made it) answers
  // 0x980028, as an admission that met a name change before the metadata server was asked
  // does, and gives the lock's name back there: either way the lock is on its source, which a
  // renewal at the same level there shows.
  void CheckLockStayed(const Op& op, const Seen& seen) {
    if (op.kind != Kind::Rename || op.lock == 0 || seen.code != kNoSuchFile) {
      return;
    }
    const HeldLock& held = model_.locks.at(op.lock);
    const auto answer =
        TestClient::LockFile(Connection(op.client, op.front), held.name, "", op.lock, held.level);
    ASSERT_TRUE(answer) << op.Describe() << ": no answer to the renewal";
    history_.push_back("   renewed on " + held.name + ": 0x" + [&answer] {
      std::ostringstream hex;
      hex << std::hex << answer->code;
      return hex.str();
    }());
    ASSERT_EQ(answer->code, 0U) << op.Describe() << ": answered 0x" << Hex(kNoSuchFile)
                                << ", yet the lock left its source at the metadata server; seed "
                                << seed_text_;
  }

  std::mt19937_64 random_;
  std::size_t steps_;
  std::string seed_text_;
  // Whether names are sent as spelled (Spell draws the spelling either way, so that a seed
  // makes the same requests with and without).
  bool spellings_;
  // Two front ends of one cluster: the second serves the first one's root and asks its
  // metadata server.
  FileServerProcess server_{FrontEnd("")};
  FileServerProcess second_{FrontEnd("_b")};
  std::filesystem::path root_;
  // Each client's connection to each front end.
  std::array<std::vector<std::unique_ptr<Client>>, 2> clients_;
  Model model_;
  std::vector<std::string> history_;
  uint64_t written_ = 0;
  // The metadata server's locks by id, from the journal lines read so far.
  std::map<uint64_t, std::string> mds_locks_;
  // The journal read so far (up to byte `mds_read_`), and how many of its lines were applied.
  std::vector<std::string> mds_journal_;
  std::uint64_t mds_read_ = 0;
  std::size_t mds_lines_ = 0;
};

uint64_t FromEnvironment(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

TEST(ModelRunTest, ClientsAgreeWithTheModelStepAfterStep) {
  const uint64_t seed = FromEnvironment(
      "KESTROVA_MODEL_SEED",
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const std::size_t steps = FromEnvironment("KESTROVA_MODEL_STEPS", kDefaultSteps);
  const bool spellings = FromEnvironment("KESTROVA_MODEL_SPELLINGS", 1) != 0;
  std::cout << "KESTROVA_MODEL_SEED=" << seed << " KESTROVA_MODEL_STEPS=" << steps
            << (spellings ? "" : " KESTROVA_MODEL_SPELLINGS=0") << std::endl;
  RecordProperty("seed", std::to_string(seed));
  ModelRun(seed, steps, spellings).Go();
}

}  // namespace
}  // namespace Kestrova
