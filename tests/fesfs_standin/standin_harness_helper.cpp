#include "fesfs_standin/standin_harness_helper.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace Kestrova::Testing {

// Without the environment variable the path is relative to the working directory.
std::string StandinModulePath() {
  const char* directory = std::getenv("KESTROVA_BINARY_DIR");
  return std::string(directory != nullptr ? directory : ".") + "/lib/libfesfs_standin.so";
}

// The static local runs the loading once, even with several threads arriving together. A failed
// load is kept too, so later callers get the same null entry points and no second attempt.
const StandinModule& LoadStandinModule() {
  static const StandinModule module = [] {
    StandinModule loaded;
    // RTLD_LAZY alone, as the server loads its plug-in.
    loaded.library = dlopen(StandinModulePath().c_str(), RTLD_LAZY);
    if (loaded.library == nullptr) {
      ADD_FAILURE() << "dlopen " << StandinModulePath() << ": " << dlerror();
      return loaded;
    }
    loaded.mount = reinterpret_cast<fesfs_mount_fn>(dlsym(loaded.library, "fesfs_mount"));
    loaded.umount = reinterpret_cast<fesfs_umount_fn>(dlsym(loaded.library, "fesfs_umount"));
    return loaded;
  }();
  return module;
}

// Only the first status is kept, while later calls still raise the count. Notifying under the lock
// matters because the probe may live on the waiter's stack: the waiter cannot leave its wait
// before notify_all has returned.
void DoneProbe::Done(void* ctx, int32_t status) {
  auto* probe = static_cast<DoneProbe*>(ctx);
  const std::lock_guard lock(probe->mutex_);
  if (++probe->calls_ == 1) {
    probe->status_ = status;
  }
  probe->arrived_.notify_all();
}

int32_t DoneProbe::Wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a done that ran before the wait began, as well as spurious wakeups.
  if (!arrived_.wait_for(lock, std::chrono::seconds(60), [this] { return calls_ > 0; })) {
    ADD_FAILURE() << "done never came";
    return -1;
  }
  return status_;
}

bool DoneProbe::Arrived() {
  const std::lock_guard lock(mutex_);
  return calls_ > 0;
}

int DoneProbe::Calls() {
  const std::lock_guard lock(mutex_);
  return calls_;
}

// A file that cannot be opened gives no lines, and a blank line gives an empty map.
std::vector<JournalLine> ReadJournal(const std::string& path) {
  std::vector<JournalLine> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    JournalLine line;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      // The split is at the first equals sign, so "path=/a=b" gives key "path" and value "/a=b". A
      // word without one becomes a key with an empty value, and a repeated key keeps its last
      // value.
      line[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// Issues one call and waits for its done; a second done would show as a count above 1.
template <typename Issue>
int32_t CallAndWait(Issue&& issue) {
  DoneProbe probe;
  // Done may run inside this call or later on another thread; the wait handles both.
  issue(&DoneProbe::Done, &probe);
  const int32_t status = probe.Wait();
  EXPECT_EQ(probe.Calls(), 1);
  return status;
}

}  // namespace

// The journal path is built from scratch_, which therefore has to stay declared before journal_ in
// the class.
MountedStandin::MountedStandin(const std::string& extra)
    : journal_(scratch_.PathOf("journal.log")) {
  if (mkdir(Root().c_str(), 0755) != 0) {
    ADD_FAILURE() << "mkdir " << Root();
  }
  const StandinModule& module = LoadStandinModule();
  // Returning here leaves the status at -1 and mounted_ false, so the destructor does not try to
  // unmount.
  if (module.mount == nullptr) {
    return;
  }
  // This string must outlive the mount call, which receives a pointer into it. With extra
  // ";threads=4" it reads "root=...;journal=...;threads=4".
  const std::string params = "root=" + Root() + ";journal=" + journal_ + extra;
  const char* text = params.c_str();
  mount_status_ =
      CallAndWait([&](fesfs_done_t done, void* ctx) { module.mount(&text, &mount_, done, ctx); });
  mounted_ = mount_status_ == 0;
}

// The unmount happens in the body, before the scratch directory member is destroyed.
MountedStandin::~MountedStandin() {
  if (mounted_) {
    EXPECT_EQ(Umount(), 0);
  }
}

int32_t MountedStandin::Umount() {
  // Cleared before the call, so the destructor does not unmount a second time even if this one
  // fails.
  mounted_ = false;
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { LoadStandinModule().umount(&mount_, done, ctx); });
}

int32_t MountedStandin::Open(const std::string& path, uint32_t flags, uint64_t* handle) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().open(Fs(), path.c_str(), flags, handle, done, ctx);
  });
}

int32_t MountedStandin::Close(uint64_t handle) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) { Ops().close(Fs(), handle, done, ctx); });
}

int32_t MountedStandin::Read(uint64_t handle, void* buffer, uint64_t size, uint64_t offset,
                             uint64_t* got) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().read(Fs(), handle, buffer, size, offset, got, done, ctx);
  });
}

int32_t MountedStandin::Append(uint64_t handle, const std::string& data, fesfs_append_result_t* out,
                               uint8_t fast) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().append(Fs(), handle, data.data(), data.size(), fast, out, done, ctx);
  });
}

int32_t MountedStandin::Pad(uint64_t handle, uint64_t* value) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().pad(Fs(), handle, value, done, ctx); });
}

int32_t MountedStandin::Fsync(uint64_t handle) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) { Ops().fsync(Fs(), handle, done, ctx); });
}

int32_t MountedStandin::Fstat(uint64_t handle, fesfs_stat_t* stat) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().fstat(Fs(), handle, stat, done, ctx); });
}

int32_t MountedStandin::Ftruncate(uint64_t handle, uint64_t size) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().ftruncate(Fs(), handle, size, done, ctx); });
}

// The plug-in gets the number of values, not of pairs, so an odd list reaches it unchanged and an
// empty one arrives as a count of 0.
int32_t MountedStandin::Sparse(uint64_t handle, const std::vector<uint64_t>& offsets) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().sparse(Fs(), handle, offsets.data(), offsets.size(), done, ctx);
  });
}

int32_t MountedStandin::Unlink(const std::string& path) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().unlink(Fs(), path.c_str(), done, ctx); });
}

int32_t MountedStandin::Mkdir(const std::string& path) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().mkdir(Fs(), path.c_str(), done, ctx); });
}

int32_t MountedStandin::Stat(const std::string& path, fesfs_stat_t* stat) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().stat(Fs(), path.c_str(), stat, done, ctx); });
}

int32_t MountedStandin::Opendir(const std::string& path, uint64_t* directory) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().opendir(Fs(), path.c_str(), directory, done, ctx);
  });
}

int32_t MountedStandin::Readdir(uint64_t directory, fesfs_buffer_t* buffer) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().readdir(Fs(), directory, buffer, done, ctx); });
}

int32_t MountedStandin::Closedir(uint64_t directory) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().closedir(Fs(), directory, done, ctx); });
}

// On entry the record's count is the room in its buffer, in values; on return it is the number of
// values reported.
int32_t MountedStandin::GetAllocInfo(uint64_t handle, fesfs_alloc_info_t* record) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().get_alloc_info(Fs(), handle, record, done, ctx); });
}

int32_t MountedStandin::Clone(const std::string& source, const std::string& destination) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().clone(Fs(), source.c_str(), destination.c_str(), done, ctx);
  });
}

int32_t MountedStandin::RenameSafe(const std::string& source, const std::string& destination) {
  return CallAndWait([&](fesfs_done_t done, void* ctx) {
    Ops().rename_safe(Fs(), source.c_str(), destination.c_str(), done, ctx);
  });
}

int32_t MountedStandin::Swap(uint64_t first, uint64_t second) {
  return CallAndWait(
      [&](fesfs_done_t done, void* ctx) { Ops().swap(Fs(), first, second, done, ctx); });
}

std::string MountedStandin::ReadAll(const std::string& path) {
  uint64_t handle = 0;
  if (Open(path, FESFS_OPEN_READ | FESFS_OPEN_ALWAYS, &handle) != 0) {
    return "<missing>";
  }
  std::string content;
  std::string chunk(1 << 16, '\0');
  while (true) {
    uint64_t got = 0;
    // The length gathered so far is the next offset, so short reads are continued correctly. A
    // file of 100000 bytes takes reads of 65536, 34464 and then 0, which ends the loop; a failed
    // read ends it too.
    if (Read(handle, chunk.data(), chunk.size(), content.size(), &got) != 0 || got == 0) {
      break;
    }
    // Only the bytes just read are taken, since the rest of the chunk still holds older data.
    content.append(chunk, 0, got);
  }
  EXPECT_EQ(Close(handle), 0);
  return content;
}

void WriteLocalFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << path;
}

std::string ReadLocalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream content;
  // For an empty file this insertion sets the fail bit of the string stream, which does no harm as
  // str() still returns an empty string.
  content << in.rdbuf();
  return content.str();
}

}  // namespace Kestrova::Testing
