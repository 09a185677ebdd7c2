// A seeded random run checked against a reference model: three clients lock, write, rename,
// swap, clone, delete and read files of a small tree on the real server over TLS, one request
// at a time or two at once, each with lock 0 or a lock it holds. The model below knows the
// tree and who holds which lock on which name; it is written from what each request promises,
// not from the server's tables. After every step the answers' classes and the files on disk
// must be one of the outcomes the model allows; for two requests at once, either order, or a
// conflict refusal of either that left nothing behind.
//
// The seed is printed first. To replay or to run longer, set KESTROVA_MODEL_SEED and
// KESTROVA_MODEL_STEPS and run e2e_test with --gtest_filter='ModelRunTest.*'. A seed makes the
// same requests again as long as each pair sent at once ends the same way; the steps before a
// failure are printed with it, so a sequence that raced can be replayed one request at a time.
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
  Read
};

struct Op {
  Kind kind = Kind::Read;
  int client = 0;
  std::string path;
  // The second name: rename's and clone's destination, swap's second file.
  std::string path2;
  uint64_t lock = 0;
  // Swap's lock on the second file.
  uint64_t lock2 = 0;
  // Lock and renew: the lock type.
  uint8_t type = 0;
  std::string data;
  // Truncate: the new size.
  uint64_t size = 0;
  std::vector<uint64_t> offsets;

  std::string Describe() const {
    static const char* const kNames[] = {"Lock",   "Renew",    "Unlock", "Create", "Replace",
                                         "Append", "Truncate", "Sparse", "Rename", "RenameFolder",
                                         "Swap",   "Clone",    "Delete", "Read"};
    std::ostringstream text;
    text << "c" << client << " " << kNames[static_cast<int>(kind)] << " " << path;
    if (!path2.empty()) {
      text << " " << path2;
    }
    text << std::hex << " lock=0x" << lock;
    if (kind == Kind::Swap) {
      text << " lock2=0x" << lock2;
    }
    text << std::dec;
    if (kind == Kind::Lock || kind == Kind::Renew) {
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
// be refused, but if it is answered 0 its bytes must be in the file it names.
struct HeldLock {
  int client = 0;
  std::string name;
  uint8_t level = 0;
  bool unsure = false;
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
  Refused
};

const char* ClassName(Class value) {
  return value == Class::Ok ? "ok" : value == Class::Error ? "error" : "refused";
}

bool Matches(Class expected, uint32_t code) {
  switch (expected) {
    case Class::Ok:
      return code == 0;
    case Class::Error:
      return code != 0;
    case Class::Refused:
      return code == kConflict || code == kDisplaced || code == kNoSuchFile;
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

// The locked open of a request under `lock` on `path`: a missing file is created when the lock
// is normal or exclusive, and opened read-only under a shared lock (which fails when missing).
// Returns whether the handle may write, or nullopt when the open fails.
std::optional<bool> LockedOpen(Model& model, uint64_t lock, const std::string& path) {
  const HeldLock& held = model.locks.at(lock);
  if (model.files.count(path) == 0) {
    if (held.level == 0) {
      return std::nullopt;
    }
    MakeFile(model, path);
  }
  return held.level != 0;
}

// Whether the request runs under a lock whose open would create `path` (so that a refusal
// after the open may leave the new empty file behind).
bool OpenWouldCreate(const Model& model, uint64_t lock, const std::string& path) {
  return lock != 0 && model.locks.at(lock).level != 0 && model.files.count(path) == 0;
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
      const std::optional<bool> writable = LockedOpen(model, op.lock, op.path);
      if (!writable || !*writable) {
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
      if (op.lock != 0 && !LockedOpen(model, op.lock, op.path)) {
        return Fail(before);
      }
      files.erase(op.path);
      Unsettle(model, op.path);
      return Done(model);
    case Kind::Rename: {
      if (op.lock != 0 && !LockedOpen(model, op.lock, op.path)) {
        return Fail(before);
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
        return Fail(before);
      }
      for (const auto& [path, lock] :
           {std::pair(op.path, op.lock), std::pair(op.path2, op.lock2)}) {
        if (lock != 0 ? !LockedOpen(model, lock, path) : files.count(path) == 0) {
          return Fail(before);
        }
      }
      std::swap(files[op.path], files[op.path2]);
      return Done(model);
    }
    case Kind::Clone:
      if (op.lock != 0 && !LockedOpen(model, op.lock, op.path)) {
        return Fail(before);
      }
      if (files.count(op.path) == 0 && !Parent(op.path2).empty()) {
        model.folders.insert(Parent(op.path2));  // made by the parent-directory retry
      }
      if (files.count(op.path) == 0 || files.count(op.path2) != 0) {
        return Fail(model);  // with the source its locked open may have created
      }
      MakeFile(model, op.path2);
      files[op.path2] = files[op.path];
      return Done(model);
    case Kind::Read:
      if (files.count(op.path) == 0) {
        return Fail(before);
      }
      return {Class::Ok, model, files[op.path]};
  }
  return Fail(before);
}

// The outcomes `op` may have run to the end with. Under a lock whose file is unsure the
// request may be refused (leaving at most a new empty file from its open), or run on the file
// its name stands for now.
std::vector<Outcome> Outcomes(const Model& model, const Op& op) {
  if (op.lock == 0 || !model.locks.at(op.lock).unsure) {
    return {ApplySure(model, op)};
  }
  std::vector<Outcome> outcomes = {Fail(model)};
  if (OpenWouldCreate(model, op.lock, op.path)) {
    Model created = model;
    MakeFile(created, op.path);
    outcomes.push_back(Fail(created));
  }
  Outcome ran = ApplySure(model, op);
  if (ran.expected == Class::Ok) {
    outcomes.push_back(std::move(ran));
  }
  return outcomes;
}

// The outcomes of `op` refused for a conflict with another operation on its file: nothing
// changed, or only what its locked open created.
std::vector<Outcome> Refusals(const Model& model, const Op& op) {
  std::vector<Outcome> outcomes = {{Class::Refused, model, std::nullopt}};
  for (const auto& [path, lock] : {std::pair(op.path, op.lock), std::pair(op.path2, op.lock2)}) {
    if (!path.empty() && OpenWouldCreate(model, lock, path)) {
      Model created = model;
      MakeFile(created, path);
      outcomes.push_back({Class::Refused, std::move(created), std::nullopt});
    }
  }
  return outcomes;
}

// Whether `op` takes an admission on a file, and can be refused by one running there.
bool Admits(const Op& op) {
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

// What the server and the disk showed after a step.
struct Seen {
  uint32_t code = 0;
  std::optional<std::string> read;
  uint64_t lock = 0;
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

class ModelRun {
 public:
  ModelRun(uint64_t seed, std::size_t steps)
      : random_(seed), steps_(steps), seed_text_(std::to_string(seed)) {}

  void Go() {
    server_.UseMdsStandin();
    ASSERT_TRUE(server_.Start());
    root_ = server_.Root() / kOwner;
    server_.WriteFile(std::string(kOwner) + "/a", "alpha");
    server_.WriteFile(std::string(kOwner) + "/d/x", "xray");
    model_.files = {{"a", "alpha"}, {"d/x", "xray"}};
    model_.folders = {"d"};
    for (int client = 0; client < kClients; ++client) {
      clients_.push_back(server_.Connect("client_owner2"));
      ASSERT_TRUE(clients_.back());
    }
    for (std::size_t step = 0; step < steps_ && !::testing::Test::HasFailure(); ++step) {
      // The server logs every request to a pipe this process reads only when asked: read it
      // now and then, so that a long run does not leave the server's log writer blocked.
      if (step % 50 == 0) {
        server_.Output();
      }
      if (step % 5000 == 0 && step != 0) {
        std::cout << "step " << step << " agrees" << std::endl;  // for runs by hand
      }
      if (random_() % 4 == 0) {
        Pair(step);
      } else {
        Single(step);
      }
    }
    for (auto& client : clients_) {
      client.reset();
    }
    EXPECT_EQ(Testing::CommandFlowsNotBackToZero(server_), "");
    EXPECT_EQ(server_.Stop(), 0) << server_.Program().Errors();
    EXPECT_EQ(Testing::UnpairedHandles(server_.JournalLines()), std::vector<std::string>{});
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

  // The locks `client` holds on `path` that a request may name: sure ones, or, when `unsure`,
  // any.
  std::vector<uint64_t> LocksOn(int client, const std::string& path, bool unsure) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, held] : model_.locks) {
      if (held.client == client && held.name == path && (unsure || !held.unsure)) {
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
      if (held.client == client && (unsure || !held.unsure)) {
        names.push_back(held.name);
      }
    }
    return names.empty() || Pick(3) == 0 ? AnyFile() : names[Pick(names.size())];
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
  Op Make(int client, bool alone) {
    Op op;
    op.client = client;
    std::size_t held = 0;
    for (const auto& [id, lock] : model_.locks) {
      held += lock.client == client ? 1 : 0;
    }
    for (;;) {
      const uint64_t roll = Pick(100);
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
        op.path = LockedFile(client, false);
        op.path2 = OtherFile(op.path);
        op.lock = LockFor(client, op.path);
      } else if (roll < 69) {
        op.kind = Kind::RenameFolder;
        op.path = FolderNames()[Pick(2)];
        op.path2 = op.path == "d" ? "e" : "d";
      } else if (roll < 75) {
        op.kind = Kind::Swap;
        op.path = LockedFile(client, false);
        op.path2 = Pick(20) == 0 ? op.path : OtherFile(op.path);
        // Locked opens of a swap may create a missing file after the other one has failed
        // and the answer is out: locks only where both files are there, one request at a
        // time.
        if (alone && model_.files.count(op.path) != 0 && model_.files.count(op.path2) != 0) {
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
        op.path = LockedFile(client, false);
        op.lock = LockFor(client, op.path);
      } else if (alone) {
        op.kind = Kind::Read;
        op.path = AnyFile();
      } else {
        continue;
      }
      return op;
    }
  }

  Client& Connection(int client) { return *clients_[client]; }

  // Sends `op` and waits for its answer; a failed connection fails the test.
  Seen Send(const Op& op) {
    Seen seen;
    Client& client = Connection(op.client);
    std::optional<uint32_t> code;
    switch (op.kind) {
      case Kind::Lock:
      case Kind::Renew: {
        const auto answer = TestClient::LockFile(client, op.path, "", op.lock, op.type);
        if (answer) {
          code = answer->code;
          seen.lock = answer->value.value_or(0);
        }
        break;
      }
      case Kind::Unlock:
        code = TestClient::UnlockFile(client, op.path, "", op.lock);
        break;
      case Kind::Create:
      case Kind::Replace: {
        const auto answer = op.kind == Kind::Create
                                ? TestClient::CreateFile(client, op.path, "", op.lock, op.data)
                                : TestClient::ReplaceFile(client, op.path, "", op.lock, op.data);
        if (answer) {
          code = answer->start.code != 0 ? answer->start.code : answer->final_code;
        }
        break;
      }
      case Kind::Append:
        code = Append(op);
        break;
      case Kind::Truncate:
        code = TestClient::TruncateFile(client, op.path, "", op.lock, op.size);
        break;
      case Kind::Sparse:
        code = TestClient::SparseFile(client, op.path, "", op.lock, op.offsets);
        break;
      case Kind::Rename:
      case Kind::RenameFolder:
        code = TestClient::RenameFile(client, op.path, op.path2, "", "", op.lock);
        break;
      case Kind::Swap:
        code = TestClient::SwapFiles(client, {op.path, "", op.lock}, {op.path2, "", op.lock2});
        break;
      case Kind::Clone:
        code = TestClient::CloneFile(client, {op.path, "", op.lock}, op.path2, "");
        break;
      case Kind::Delete:
        code = TestClient::DeleteFile(client, op.path, "", op.lock);
        break;
      case Kind::Read: {
        const auto answer = TestClient::ReadFile(client, op.path, "", 0, UINT64_MAX);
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
      clients_[op.client] = server_.Connect("client_owner2");
    }
    return seen;
  }

  // An append on a connection of its own (the append stream ends only with it): the error it
  // was answered, or 0 once the data is in.
  std::optional<uint32_t> Append(const Op& op) {
    const std::unique_ptr<Client> appender = server_.Connect("client_owner2");
    if (!appender) {
      return std::nullopt;
    }
    const auto begun = TestClient::BeginAppendFile(*appender, "", op.path, op.lock, 0);
    if (!begun || begun->code != 0) {
      return begun ? std::optional<uint32_t>(begun->code) : std::nullopt;
    }
    TestClient::AppendStream stream(*appender);
    if (!stream.Data(op.data) || !stream.Flush()) {
      return std::nullopt;
    }
    const uint64_t end = begun->start_offset + op.data.size();
    std::optional<uint32_t> result;
    const bool answered =
        stream.WaitUntil([&](const std::vector<TestClient::AppendAnswer>& answers, bool) {
          for (const TestClient::AppendAnswer& answer : answers) {
            if (answer.type == 0) {
              result = static_cast<uint32_t>(answer.value);
            } else if (answer.value >= end && !result) {
              result = 0;
            }
          }
          return result.has_value();
        });
    return answered ? result : std::nullopt;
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
    return tail(server_.Output(), 80) + "\nmetadata server:\n" + tail(mds, 40);
  }

  void Single(std::size_t step) {
    const Op op = Make(static_cast<int>(Pick(kClients)), true);
    history_.push_back(std::to_string(step) + ": " + op.Describe());
    // A request may meet the admission of the previous one, which ends only when that command
    // is freed after its answer: a refusal that changed nothing is tried again.
    Seen seen;
    Disk disk;
    for (int attempt = 0; attempt < 200; ++attempt) {
      seen = Send(op);
      disk = ReadTree(root_);
      if (op.kind == Kind::Lock || op.kind == Kind::Renew || op.kind == Kind::Unlock) {
        // The metadata server grants and renews every lock and knows every lock's name.
        ASSERT_EQ(seen.code, 0U) << Report({}, {seen}, disk, {op});
        ApplyLock(op, seen.lock);
        ASSERT_EQ(disk.files, model_.files) << Report({}, {seen}, disk, {op});
        model_.folders = disk.folders;
        return;
      }
      std::vector<std::pair<std::vector<Class>, Outcome>> outcomes;
      for (Outcome& outcome : Outcomes(model_, op)) {
        outcomes.push_back({{outcome.expected}, std::move(outcome)});
      }
      if (const std::optional<Model> after = Find(outcomes, {seen}, disk, {op})) {
        model_ = *after;
        FindMovedLock(op, seen);
        return;
      }
      if (seen.code == kConflict || seen.code == kDisplaced) {
        std::vector<std::pair<std::vector<Class>, Outcome>> refusals;
        for (Outcome& outcome : Refusals(model_, op)) {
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
           << Report({}, {seen}, disk, {op}) << "server log tail:\n"
           << LogTail();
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
    history_.back() += " -> 0x" + [granted] {
      std::ostringstream hex;
      hex << std::hex << granted;
      return hex.str();
    }();
    model_.locks[granted] = HeldLock{op.client, op.path, op.type, false};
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
    // one of the two.
    std::vector<Op> ops = {Make(first, false), Make(second, false)};
    for (int attempt = 0;
         attempt < 20 && (!Admits(ops[0]) || !Admits(ops[1])) && Overlap(ops[0], ops[1]);
         ++attempt) {
      ops[1] = Make(second, false);
    }
    if ((!Admits(ops[0]) || !Admits(ops[1])) && Overlap(ops[0], ops[1])) {
      return Single(step);
    }
    history_.push_back(std::to_string(step) + ": at once " + ops[0].Describe() + " | " +
                       ops[1].Describe());
    std::vector<Seen> seen(2);
    std::thread other([&] { seen[1] = Send(ops[1]); });
    seen[0] = Send(ops[0]);
    other.join();
    const Disk disk = ReadTree(root_);
    const auto variants = [](const Model& model, const Op& op) {
      std::vector<Outcome> all = Outcomes(model, op);
      if (Admits(op)) {
        for (Outcome& refused : Refusals(model, op)) {
          all.push_back(std::move(refused));
        }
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
      // A locked open runs before its admission: the file it creates may be renamed, swapped,
      // cloned or deleted by the other request before the first one is admitted, which then
      // opens what its name stands for anew (or is refused) and runs in full.
      if (!OpenWouldCreate(model_, one.lock, one.path)) {
        continue;
      }
      Model created = model_;
      MakeFile(created, one.path);
      for (const Outcome& b : variants(created, two)) {
        for (Outcome& a : variants(b.after, one)) {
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
        FindMovedLock(ops[at], seen[at]);
      }
      return;
    }
    FAIL() << Report(outcomes, seen, disk, ops);
  }

  // A rename under a lock renames at the metadata server, which moves the lock to the
  // destination, before the file system's rename; a file-system rename that then fails (its
  // source was moved away by a folder rename beside it) is not undone there, and its 0x980028
  // looks like an admission that met a name change before the metadata server was asked. A
  // renewal at the same level on the source tells which: the lock is on one of the two names.
  void FindMovedLock(const Op& op, const Seen& seen) {
    if (op.kind != Kind::Rename || op.lock == 0 || seen.code != kNoSuchFile) {
      return;
    }
    HeldLock& held = model_.locks.at(op.lock);
    const auto answer =
        TestClient::LockFile(Connection(op.client), held.name, "", op.lock, held.level);
    ASSERT_TRUE(answer) << op.Describe() << ": no answer to the renewal";
    history_.push_back("   renewed on " + held.name + ": 0x" + [&answer] {
      std::ostringstream hex;
      hex << std::hex << answer->code;
      return hex.str();
    }());
    if (answer->code == 0) {
      return;
    }
    held.name = op.path2;
    held.unsure = true;
  }

  std::mt19937_64 random_;
  std::size_t steps_;
  std::string seed_text_;
  FileServerProcess server_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<Client>> clients_;
  Model model_;
  std::vector<std::string> history_;
  uint64_t written_ = 0;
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
  std::cout << "KESTROVA_MODEL_SEED=" << seed << " KESTROVA_MODEL_STEPS=" << steps << std::endl;
  RecordProperty("seed", std::to_string(seed));
  ModelRun(seed, steps).Go();
}

}  // namespace
}  // namespace Kestrova
