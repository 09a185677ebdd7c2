#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/buffer.h"
#include "common/file.h"

struct fiemap;

namespace Kestrova {

// One mapped window of a file: its view is at first exactly the mapping (the address mmap
// returned and the mapped length). Made by LinuxFile::MapForRead and MapForWrite and handed out
// as std::shared_ptr<MemoryBuffer>; the destructor unmaps the whole mapping, whatever has been
// done to the view since (Cut, SetSize). The mapping stays valid after the file that made it
// is gone.
class MappedBuffer : public MemoryBuffer {
 public:
  enum class Access {
    // PROT_READ with MAP_PRIVATE: nothing is ever written back.
    Read,
    // PROT_WRITE with MAP_SHARED: stores reach the file.
    Write,
  };

  // Maps `length` bytes of `descriptor` from `offset`, which must be a multiple of the page
  // size; `length` must be above 0. Throws ErrorT<0x9800E6> "Error on file mmap: {%1%}." with
  // the system error when the mapping fails. Does not take over the descriptor.
  MappedBuffer(int descriptor, uint64_t offset, uint64_t length, Access access);

  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() override;

 private:
  void* mapping_ = nullptr;
  uint64_t mapped_length_ = 0;
};

namespace detail {

// The extent-map request behind LinuxFile::GetAllocationMap: by default the FIEMAP ioctl.
// Tests put a function of their own in its place to play a file system that misbehaves.
// Returns the previous function; not to be called while any allocation map is being read.
using FiemapRequest = int (*)(int descriptor, struct fiemap* request);
FiemapRequest SetFiemapRequestForTest(FiemapRequest request) noexcept;

}  // namespace detail

// A File over one Linux descriptor, which it owns and closes on destruction. Each operation is
// one system call on the descriptor (GetAllocationMap: one per 128 extents), never retried,
// neither after EINTR nor after a short count. A failing call throws ErrorT<0x980001> "System
// call failed with error: %1%." with the system error, recorded under the operation's name;
// the object stays usable. No lock is taken: any thread may call any operation.
class LinuxFile final : public File {
 public:
  // open(path, flags, 0600), the flags passed unchanged (not even O_CLOEXEC is added). Throws
  // ErrorT<0x980001> "Error on open file '%1%' with flags 0x%x2%: {%3%}" (path, flags, system
  // error) on failure.
  LinuxFile(const std::string& path, int flags);
  // Takes over an open descriptor; cannot fail.
  explicit LinuxFile(int descriptor) noexcept;

  LinuxFile(const LinuxFile&) = delete;
  LinuxFile& operator=(const LinuxFile&) = delete;
  // Closes the descriptor; the result is ignored. Locks held through it are released.
  ~LinuxFile() override;

  uint64_t GetSize() override;
  uint64_t GetRealSize() override;
  void GetFileStat(FileStat& out) override;
  void Truncate(uint64_t length) override;
  // The whole-file clone ioctl with the descriptor of `source`, which must be a LinuxFile;
  // another kind of file (or none) throws ErrorT<0x980001> "Operation is not supported.". On a
  // file system without reflink support the call fails like any other.
  void Clone(const std::shared_ptr<File>& source) override;
  void PunchHole(uint64_t offset, uint64_t length) override;
  void Allocate(uint64_t offset, uint64_t length) override;
  // Extents of every kind count as storage. begin must not exceed end (assertion); begin equal
  // to end returns an empty map without a system call. Throws ErrorT<0x980001> "Invalid FIEMAP
  // extent: ..." for an extent whose end wraps and "Overlapping FIEMAP extent: ..." for one
  // that starts before the previous one of its reply ended; ranges already gathered are then
  // dropped. Stops early when a reply does not move the position forward.
  AllocationMap GetAllocationMap(uint64_t begin, uint64_t end) override;
  void Advise(uint64_t offset, uint64_t length) override;
  uint64_t Write(uint64_t offset, const ConstBuffer& data) override;
  void SyncRange(uint64_t offset, uint64_t length) override;
  uint64_t TryRead(uint64_t offset, const MutableBuffer& buffer) override;
  void Flush() override;
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override;
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override;
  void SetXAttr(const std::string& attribute_name, const ConstBuffer& value) override;
  // A value longer than a non-empty buffer fails with ERANGE.
  void GetXAttr(const std::string& attribute_name, MutableBuffer& value) override;
  // flock, blocking; a second call on the same object converts the lock.
  void LockShared() override;
  void LockExclusive() override;
  void Unlock() override;
  int GetPlatformHandle() override;

 private:
  const int descriptor_;
};

}  // namespace Kestrova
