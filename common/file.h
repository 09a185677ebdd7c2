#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer.h"

namespace Kestrova {

// What GetFileStat reports about an open file.
struct FileStat {
  uint64_t inode = 0;
  uint32_t link_count = 0;
  // The length in bytes (GetSize).
  uint64_t size = 0;
  // Bytes of storage allocated: the platform's 512-byte block count times 512 (GetRealSize).
  uint64_t allocated = 0;
};

// Half-open byte ranges [first, one past the last), ascending, not overlapping, none touching.
using AllocationMap = std::vector<std::pair<uint64_t, uint64_t>>;

// One open local file. Held through std::shared_ptr; the implementation owns the platform's
// open file and releases it with the last reference.
//
// Every operation has a default that does nothing but throw ErrorT<0x980001> "Operation is not
// supported." recorded under the operation's own name; an implementation overrides what its
// platform offers. Reads and writes are positional (no shared file position), so one object
// may be used from several threads at once; the order of overlapping writes is the callers'
// concern. Advisory locks belong to the open file, not to a thread. Offsets and lengths are
// byte counts.
class File {
 public:
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = 0;

  // The file's length in bytes.
  virtual uint64_t GetSize();
  // The bytes of storage allocated to the file.
  virtual uint64_t GetRealSize();
  virtual void GetFileStat(FileStat& out);
  // Sets the length; a new tail reads as zeros.
  virtual void Truncate(uint64_t length);
  // Makes this file's content the whole content of `source` by sharing its storage
  // (copy-on-write, no bytes copied).
  virtual void Clone(const std::shared_ptr<File>& source);
  // Frees the storage of the range; the length does not change and the range reads as zeros.
  virtual void PunchHole(uint64_t offset, uint64_t length);
  // Reserves storage for the range; the file grows when the range ends beyond its length.
  virtual void Allocate(uint64_t offset, uint64_t length);
  // The parts of [begin, end) that have storage, clipped to the range, adjacent parts merged.
  virtual AllocationMap GetAllocationMap(uint64_t begin, uint64_t end);
  // The range's data will be used once and need not stay cached.
  virtual void Advise(uint64_t offset, uint64_t length);
  // Writes the buffer at `offset` in one attempt; returns the count written, which may be
  // smaller than the buffer.
  virtual uint64_t Write(uint64_t offset, const ConstBuffer& data);
  // Starts writing the range's modified data to storage; does not wait.
  virtual void SyncRange(uint64_t offset, uint64_t length);
  // Reads up to the buffer's size at `offset` in one attempt; returns the count read, smaller
  // near the end of the file and 0 at or beyond it.
  virtual uint64_t TryRead(uint64_t offset, const MutableBuffer& buffer);
  // Writes modified data and metadata to storage and waits until it is there.
  virtual void Flush();
  // A read-only window of the file; nothing is ever written back. The window stays valid for
  // as long as the returned buffer lives, also after the file object is gone.
  virtual std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length);
  // A writable window whose stores reach the file; lifetime as MapForRead.
  virtual std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length);
  // Creates the extended attribute `attribute_name`; fails when it already exists.
  virtual void SetXAttr(const std::string& attribute_name, const ConstBuffer& value);
  // Reads the attribute into `value` and sets its size to the value's length. An empty buffer
  // asks for the length alone; a non-empty buffer that is too small fails.
  virtual void GetXAttr(const std::string& attribute_name, MutableBuffer& value);
  // Waits until this open file holds a shared advisory lock on the whole file.
  virtual void LockShared();
  // Waits until this open file holds an exclusive advisory lock on the whole file.
  virtual void LockExclusive();
  virtual void Unlock();
  // The platform's descriptor of the open file.
  virtual int GetPlatformHandle();

  // Reads exactly the buffer's size at `offset` with one TryRead (no retry). A shorter read
  // throws ErrorT<0x980001> "Read %1% bytes from offset %2% return truncated read %3% bytes."
  // (size asked for, offset, count read); the bytes read stay in the buffer. Errors of
  // TryRead pass through unchanged.
  void Read(uint64_t offset, const MutableBuffer& buffer);

 protected:
  File() = default;
};

}  // namespace Kestrova
