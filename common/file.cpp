/*
 * Supplies the fallback behaviour of an open file: an operation that a derived class does not
 * override throws before it touches its arguments. Read is different: it is not virtual and builds
 * an exact-length read on the virtual TryRead, so overriding TryRead makes both work. The
 * destructor is pure virtual yet needs its body here, because derived destructors call it.
 */
#include "common/file.h"

#include "common/exception.h"

namespace Kestrova {

// Each default raises at its own site so that the error names the operation that was refused.

File::~File() = default;

uint64_t File::GetSize() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

uint64_t File::GetRealSize() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

// Independent of GetSize and GetRealSize: overriding those does not fill `out` here.
void File::GetFileStat(FileStat& /*out*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Truncate(uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Clone(const std::shared_ptr<File>& /*source*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::PunchHole(uint64_t /*offset*/, uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Allocate(uint64_t /*offset*/, uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

AllocationMap File::GetAllocationMap(uint64_t /*begin*/, uint64_t /*end*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Advise(uint64_t /*offset*/, uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

uint64_t File::Write(uint64_t /*offset*/, const ConstBuffer& /*data*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::SyncRange(uint64_t /*offset*/, uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

// Read lands here when TryRead is not overridden, and the error then names TryRead, not Read.
uint64_t File::TryRead(uint64_t /*offset*/, const MutableBuffer& /*buffer*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Flush() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

std::shared_ptr<MemoryBuffer> File::MapForRead(uint64_t /*offset*/, uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

std::shared_ptr<MemoryBuffer> File::MapForWrite(uint64_t /*offset*/, uint64_t /*length*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::SetXAttr(const std::string& /*name*/, const ConstBuffer& /*value*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::GetXAttr(const std::string& /*name*/, MutableBuffer& /*value*/) {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::LockShared() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::LockExclusive() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Unlock() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

// Throws rather than returning -1, so callers need no check for an invalid descriptor from this
// default.
int File::GetPlatformHandle() {
  KESTROVA_THROW(0x980001, "Operation is not supported.");
}

void File::Read(uint64_t offset, const MutableBuffer& buffer) {
  const uint64_t count = TryRead(offset, buffer);
  // With 4096 bytes asked at offset 8192 of a 10000-byte file, TryRead returns 1808 and the error
  // carries 4096, 8192 and 1808. An empty buffer passes when the count is 0, even beyond the end.
  if (count != buffer.Size()) {
    KESTROVA_THROW(0x980001, "Read %1% bytes from offset %2% return truncated read %3% bytes.",
                   buffer.Size(), offset, count);
  }
}

}  // namespace Kestrova
