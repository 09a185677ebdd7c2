/*
 * Carries out file operations on one Linux descriptor and maps windows of the file into memory.
 * Callers' 64-bit offsets and lengths are cast to the signed off_t, so values above its range turn
 * negative. The wrappers hand one request to the kernel and turn its error number into an
 * exception, while short reads and writes go back to the caller as counts. The extent map alone
 * loops, asking again from where the last reply ended, through a replaceable function pointer that
 * is the only state shared between file objects.
 */
#include "common/file_lx.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "common/exception.h"
#include "common/trace.h"

namespace Kestrova {

namespace {

// One reply holds at most 128 extents: 32 + 128 * 56 = 7200 bytes, small enough for a stack
// buffer. Longer maps take further requests.
constexpr uint32_t kExtentsPerRequest = 128;
constexpr std::size_t kFiemapRequestSize =
    sizeof(struct fiemap) + kExtentsPerRequest * sizeof(struct fiemap_extent);

// Pins the kernel's binary layout at build time. The request code encodes only the 32-byte header;
// the kernel learns of the extent array behind it from fm_extent_count.
static_assert(sizeof(struct fiemap) == 32);
static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(kFiemapRequestSize == 7200);
static_assert(FS_IOC_FIEMAP == 0xC020660B);
static_assert(FICLONE == 0x40049409);
static_assert((FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE) == 3);

// ioctl is variadic, so it needs this fixed-signature wrapper to fit the function pointer.
int RequestExtentMap(int descriptor, struct fiemap* request) {
  return ioctl(descriptor, FS_IOC_FIEMAP, request);
}

detail::FiemapRequest fiemap_request = &RequestExtentMap;

}  // namespace

detail::FiemapRequest detail::SetFiemapRequestForTest(FiemapRequest request) noexcept {
  return std::exchange(fiemap_request, request);
}

MappedBuffer::MappedBuffer(int descriptor, uint64_t offset, uint64_t length, Access access)
    : MemoryBuffer(nullptr, 0) {
  const bool read = access == Access::Read;
  void* address = mmap(nullptr, length, read ? PROT_READ : PROT_WRITE,
                       read ? MAP_PRIVATE : MAP_SHARED, descriptor, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    // Saved first, because building the exception may make calls that overwrite errno.
    const int error = errno;
    // Thrown from the constructor body: the destructor does not run, so nothing is unmapped.
    KESTROVA_THROW(0x9800E6, "Error on file mmap: {%1%}.", KESTROVA_POSIX_ERROR(error));
  }
  // The view may be cut later, so the mapping's own address and length are kept separately for
  // munmap.
  data_ = address;
  size_ = length;
  mapping_ = address;
  mapped_length_ = length;
}

MappedBuffer::~MappedBuffer() {
  munmap(mapping_, mapped_length_);
}

// The mode 0600 matters only when the flags create the file, and the umask can narrow it further.
LinuxFile::LinuxFile(const std::string& path, int flags)
    : descriptor_(open(path.c_str(), flags, 0600)) {
  if (descriptor_ < 0) {
    const int error = errno;
    KESTROVA_THROW(0x980001, "Error on open file '%1%' with flags 0x%x2%: {%3%}", path, flags,
                   KESTROVA_POSIX_ERROR(error));
  }
}

LinuxFile::LinuxFile(int descriptor) noexcept : descriptor_(descriptor) {}

LinuxFile::~LinuxFile() {
  close(descriptor_);
}

// Each call does its own fstat; use GetFileStat when size and allocation must come from the same
// moment.
uint64_t LinuxFile::GetSize() {
  FileStat stat;
  LinuxFile::GetFileStat(stat);
  return stat.size;
}

uint64_t LinuxFile::GetRealSize() {
  FileStat stat;
  LinuxFile::GetFileStat(stat);
  return stat.allocated;
}

// `out` is written only after fstat succeeds, so a throw leaves it untouched.
void LinuxFile::GetFileStat(FileStat& out) {
  struct stat status = {};
  if (fstat(descriptor_, &status) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
  out.inode = status.st_ino;
  out.link_count = static_cast<uint32_t>(status.st_nlink);
  out.size = static_cast<uint64_t>(status.st_size);
  // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can therefore report less than its size.
  out.allocated = static_cast<uint64_t>(status.st_blocks) * 512;
}

void LinuxFile::Truncate(uint64_t length) {
  if (ftruncate(descriptor_, static_cast<off_t>(length)) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

void LinuxFile::Clone(const std::shared_ptr<File>& source) {
  // The copy keeps the source (and so its descriptor) alive across the ioctl even if the
  // caller's pointer is reset meanwhile.
  const std::shared_ptr<File> keep = source;  // NOLINT(performance-unnecessary-copy-initialization)
  // A null pointer casts to null as well, so it takes the same branch as a foreign file type.
  const auto* linux_source = dynamic_cast<const LinuxFile*>(keep.get());
  if (linux_source == nullptr) {
    KESTROVA_THROW(0x980001, "Operation is not supported.");
  }
  // The ioctl goes to the destination, with the source as its argument; swapped, it would
  // overwrite the source.
  if (ioctl(descriptor_, FICLONE, linux_source->descriptor_) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

// The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. The range reads as zeros afterwards.
void LinuxFile::PunchHole(uint64_t offset, uint64_t length) {
  if (fallocate(descriptor_, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

// Existing data is kept, and the file grows if the range ends past its size. A zero length fails
// with EINVAL.
void LinuxFile::Allocate(uint64_t offset, uint64_t length) {
  // posix_fallocate reports its error number as the result and leaves errno alone.
  const int error =
      posix_fallocate(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(length));
  if (error != 0) {
    KESTROVA_THROW_API_FAIL(0x980001, error);
  }
}

// Builds ascending, disjoint [begin, end) pairs. For 4096 to 20480 with extents 0-8192, 8192-12288
// and 16384-32768, the first is clipped to 4096-8192, the second extends it to 12288, and the
// third is clipped to 16384-20480, which reaches the end.
AllocationMap LinuxFile::GetAllocationMap(uint64_t begin, uint64_t end) {
  KESTROVA_ASSERT(begin <= end);
  AllocationMap result;
  uint64_t position = begin;
  while (position < end) {
    alignas(struct fiemap) unsigned char storage[kFiemapRequestSize] = {};
    // The header lives at the start of the buffer, its extents right after it.
    // cppcheck-suppress legacyUninitvar ; a placement new result, initialised here
    auto* request = new (storage) fiemap{};
    // fm_flags stays zero, so the kernel is not asked to sync the file before mapping it.
    request->fm_start = position;
    request->fm_length = end - position;
    request->fm_extent_count = kExtentsPerRequest;
    if (fiemap_request(descriptor_, request) == -1) {
      KESTROVA_THROW_API_FAIL(0x980001, errno);
    }
    const uint32_t count = request->fm_mapped_extents;
    KESTROVA_ASSERT(count <= kExtentsPerRequest);
    // No extents means the rest of the range is a hole, so the result is complete.
    if (count == 0) {
      break;
    }
    const uint64_t reply_position = position;
    for (uint32_t i = 0; i < count; ++i) {
      const struct fiemap_extent& extent = request->fm_extents[i];
      const uint64_t start = extent.fe_logical;
      const uint64_t length = extent.fe_length;
      const uint64_t extent_end = start + length;
      // Unsigned addition wraps: a start of 2^64 - 4096 with length 8192 would end at 4096.
      if (extent_end < start) {
        KESTROVA_THROW(0x980001, "Invalid FIEMAP extent: start offset is %1%, length is %2%.",
                       start, length);
      }
      // The kernel reports whole extents, so the first may begin before the requested position.
      // Later ones may not: after a first extent 0-16384, one starting at 12288 is rejected.
      if (i > 0 && start < position) {
        KESTROVA_THROW(0x980001, "Overlapping FIEMAP extent: start offset is %1%, length is %2%.",
                       start, length);
      }
      if (start >= end) {
        return result;
      }
      const uint64_t piece_begin = std::max(start, position);
      const uint64_t piece_end = std::min(extent_end, end);
      // The first extent of a reply may lie wholly before the position; clipping leaves
      // nothing of it, and it must not move the position backwards.
      if (piece_end <= piece_begin) {
        continue;
      }
      // `result` outlives each reply, so extents that touch across two requests are joined too.
      if (!result.empty() && result.back().second == piece_begin) {
        result.back().second = piece_end;
      } else {
        result.emplace_back(piece_begin, piece_end);
      }
      position = piece_end;
      if (position >= end) {
        return result;
      }
    }
    // Spares a further request once the file's final extent has been seen; count is above zero
    // here, so the index is valid.
    if ((request->fm_extents[count - 1].fe_flags & FIEMAP_EXTENT_LAST) != 0) {
      break;
    }
    // A reply that does not move the position would be asked again forever.
    if (position == reply_position) {
      break;
    }
  }
  return result;
}

// Only a caching hint; file contents do not change. A zero length means up to the end of the file.
void LinuxFile::Advise(uint64_t offset, uint64_t length) {
  // posix_fadvise reports its error number as the result and leaves errno alone.
  const int error = posix_fadvise(descriptor_, static_cast<off_t>(offset),
                                  static_cast<off_t>(length), POSIX_FADV_NOREUSE);
  if (error != 0) {
    KESTROVA_THROW_API_FAIL(0x980001, error);
  }
}

// The result may be less than data.Size(): if 4096 of 8192 bytes were written, the caller
// continues at offset + 4096. On a descriptor opened with O_APPEND, Linux appends and ignores the
// offset.
uint64_t LinuxFile::Write(uint64_t offset, const ConstBuffer& data) {
  const ssize_t written = pwrite(descriptor_, data.Data(), data.Size(), static_cast<off_t>(offset));
  if (written == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
  return static_cast<uint64_t>(written);
}

// Starts write-out of dirty pages without waiting for it to complete, and writes no metadata.
// Durability needs Flush.
void LinuxFile::SyncRange(uint64_t offset, uint64_t length) {
  if (sync_file_range(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

// Zero for a non-empty buffer means the offset is at or past the end of the file.
uint64_t LinuxFile::TryRead(uint64_t offset, const MutableBuffer& buffer) {
  const ssize_t count =
      pread(descriptor_, buffer.Data(), buffer.Size(), static_cast<off_t>(offset));
  if (count == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
  return static_cast<uint64_t>(count);
}

void LinuxFile::Flush() {
  if (fsync(descriptor_) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

std::shared_ptr<MemoryBuffer> LinuxFile::MapForRead(uint64_t offset, uint64_t length) {
  return std::make_shared<MappedBuffer>(descriptor_, offset, length, MappedBuffer::Access::Read);
}

// Mapping does not extend the file, and touching a page wholly past its end raises SIGBUS, so the
// file needs its size beforehand. A shared writable mapping also needs a descriptor opened for
// reading and writing.
std::shared_ptr<MemoryBuffer> LinuxFile::MapForWrite(uint64_t offset, uint64_t length) {
  return std::make_shared<MappedBuffer>(descriptor_, offset, length, MappedBuffer::Access::Write);
}

// XATTR_CREATE makes an existing attribute fail with EEXIST instead of being replaced.
void LinuxFile::SetXAttr(const std::string& attribute_name, const ConstBuffer& value) {
  if (fsetxattr(descriptor_, attribute_name.c_str(), value.Data(), value.Size(), XATTR_CREATE) ==
      -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

void LinuxFile::GetXAttr(const std::string& attribute_name, MutableBuffer& value) {
  const ssize_t length = fgetxattr(descriptor_, attribute_name.c_str(), value.Data(), value.Size());
  if (length == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
  // An empty buffer only measured the value; a larger buffer than the value shrinks to it.
  const auto value_length = static_cast<uint64_t>(length);
  // A 40-byte value in a 100-byte buffer sets the size to 40; an exact fit needs no change.
  if (value.Size() == 0 || value_length < value.Size()) {
    value.SetSize(value_length);
  }
}

// The lock belongs to the open file description, so two separate opens of one path contend even
// within one process, while duplicated descriptors share it.
void LinuxFile::LockShared() {
  if (flock(descriptor_, LOCK_SH) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

// Converting a shared lock is not atomic: the old lock is dropped first, and another holder may
// get in between.
void LinuxFile::LockExclusive() {
  if (flock(descriptor_, LOCK_EX) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

void LinuxFile::Unlock() {
  if (flock(descriptor_, LOCK_UN) == -1) {
    KESTROVA_THROW_API_FAIL(0x980001, errno);
  }
}

// The descriptor is only lent: the caller must not close it, and it is valid only while this
// object lives.
int LinuxFile::GetPlatformHandle() {
  return descriptor_;
}

}  // namespace Kestrova
