#pragma once

/*
 * The file-system plug-in interface: what the server calls in the shared library named by
 * "FesfsPluginPath", and the records the two sides exchange. Usable from C and C++.
 *
 * The library exports two entry points with C linkage, `fesfs_mount` and `fesfs_umount`. A
 * successful mount fills a `fesfs_mount_t`, whose operation table holds every file operation.
 * Every call, the entry points included, is asynchronous: it ends by calling `done(ctx,
 * status)` exactly once, on any thread of the plug-in's choosing, possibly before the call
 * returns. Whatever a call returns is ignored; only the status counts.
 *
 * Every operation takes the mount's file-system handle first and (done, ctx) last. Paths are
 * NUL-terminated and absolute within the mounted namespace ("/a/b"). Output pointers must stay
 * valid until done has been called. All integers are in the machine's byte order
 * (little-endian on x86-64).
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Completion of every call: `ctx` is the caller's, `status` one of FESFS_STATUS_* or another
 * failure value. */
typedef void (*fesfs_done_t)(void* ctx, int32_t status);

/* Statuses. Any value other than these four is a failure of the plug-in's own kind. */
#define FESFS_STATUS_OK 0
#define FESFS_STATUS_NO_ENTRY 0x02850002      /* no such file or directory */
#define FESFS_STATUS_EXISTS 0x02850011        /* file exists */
#define FESFS_STATUS_NOT_SUPPORTED 0x02850012 /* operation not supported */

/* Open flags. The server sets FESFS_OPEN_ALWAYS on every open and FESFS_OPEN_WRITE_STREAM only
 * together with FESFS_OPEN_WRITE; the meaning of those two is the plug-in's. */
#define FESFS_OPEN_READ 0x01u
#define FESFS_OPEN_WRITE 0x02u
#define FESFS_OPEN_CREATE 0x10u
#define FESFS_OPEN_TRUNCATE 0x20u
#define FESFS_OPEN_NEW_ONLY 0x40u
#define FESFS_OPEN_WRITE_STREAM 0x80u
#define FESFS_OPEN_ALWAYS 0x100u

/* Capacity, in bytes, of the buffer the server hands to readdir. */
#define FESFS_READDIR_BUFFER_SIZE 65552u
/* Capacity, in entries, of the array the server hands to get_alloc_info. */
#define FESFS_ALLOC_INFO_ENTRIES 256u

/*
 * File status, 64 bytes:
 *
 *   offset  size  field
 *   0       16    reserved
 *   16      8     size       logical size in bytes
 *   24      8     reserved
 *   32      8     allocated  the second size: bytes the file occupies in storage
 *   40      8     reserved
 *   48      8     mtime      modification time, seconds since the epoch
 *   56      8     reserved
 */
typedef struct fesfs_stat_t {
  uint64_t reserved0[2];
  uint64_t size;
  uint64_t reserved24;
  uint64_t allocated;
  uint64_t reserved40;
  uint64_t mtime;
  uint64_t reserved56;
#ifdef __cplusplus
  /* The modification time in milliseconds: a plain 64-bit multiplication, as clients expect
   * it (no check for the wrap of a time beyond the year 584,556,019). */
  uint64_t GetTimeMs() const {
    return mtime * 1000;
  }
#endif
} fesfs_stat_t;

/* A buffer handed to readdir: `size` is the capacity on the way in (FESFS_READDIR_BUFFER_SIZE)
 * and the bytes filled on the way out. */
typedef struct fesfs_buffer_t {
  void* data;
  uint64_t size;
} fesfs_buffer_t;

/*
 * One directory entry, packed, entries back to back in a readdir buffer:
 *
 *   offset  size     field
 *   0       8        inode
 *   8       2        namelen  bytes of the name including its terminating NUL
 *   10      1        type     FESFS_DIRENT_FILE, FESFS_DIRENT_DIRECTORY or another value
 *   11      namelen  name     NUL-terminated
 *
 * The next entry starts FESFS_DIRENT_HEADER_SIZE + namelen bytes further on. An entry whose
 * namelen is 0 marks the end of the directory (no name follows it).
 */
#pragma pack(push, 1)

typedef struct fesfs_dirent_t {
  uint64_t inode;
  uint16_t namelen;
  uint8_t type;
  /* the name follows */
} fesfs_dirent_t;

#pragma pack(pop)

#define FESFS_DIRENT_HEADER_SIZE 11u
#define FESFS_DIRENT_FILE 1u
#define FESFS_DIRENT_DIRECTORY 2u

/* The name of an entry: it starts right after the fixed header. */
static inline const char* fesfs_dirent_name(const fesfs_dirent_t* entry) {
  return (const char*)entry + FESFS_DIRENT_HEADER_SIZE;
}

/*
 * The record of get_alloc_info, 40 bytes:
 *
 *   offset  size  field
 *   0       8     offset   in: the file offset to describe from
 *   8       8     entries  in: the caller's array of uint64
 *   16      8     count    in: the array's capacity; out: entries filled (never more than in)
 *   24      8     value1   out: the plug-in's first value
 *   32      8     value2   out: the plug-in's second value
 *
 * What the values and entries mean is the plug-in's; the server passes them on.
 */
typedef struct fesfs_alloc_info_t {
  uint64_t offset;
  uint64_t* entries;
  uint64_t count;
  uint64_t value1;
  uint64_t value2;
} fesfs_alloc_info_t;

/* Output of append: the bytes appended and a value of the plug-in's choosing. */
typedef struct fesfs_append_result_t {
  uint64_t appended;
  uint64_t value;
} fesfs_append_result_t;

/* A slot the server never calls. */
typedef void (*fesfs_unused_op_t)(uint64_t fs, fesfs_done_t done, void* ctx);

/* The operation table, in slot order; slots 7, 9, 11 and 13 are never called. */
typedef struct fesfs_operations_t {
  /* 0 */ void (*open)(uint64_t fs, const char* path, uint32_t flags, uint64_t* handle,
                       fesfs_done_t done, void* ctx);
  /* 1 */ void (*close)(uint64_t fs, uint64_t handle, fesfs_done_t done, void* ctx);
  /* 2 */ void (*read)(uint64_t fs, uint64_t handle, void* buffer, uint64_t size, uint64_t offset,
                       uint64_t* bytes_read, fesfs_done_t done, void* ctx);
  /* 3 */ void (*append)(uint64_t fs, uint64_t handle, const void* data, uint64_t size,
                         uint8_t fast, fesfs_append_result_t* out, fesfs_done_t done, void* ctx);
  /* 4 */ void (*pad)(uint64_t fs, uint64_t handle, uint64_t* value, fesfs_done_t done, void* ctx);
  /* 5 */ void (*fsync)(uint64_t fs, uint64_t handle, fesfs_done_t done, void* ctx);
  /* 6 */ void (*fstat)(uint64_t fs, uint64_t handle, fesfs_stat_t* stat, fesfs_done_t done,
                        void* ctx);
  /* 7 */ fesfs_unused_op_t unused7;
  /* 8 */ void (*ftruncate)(uint64_t fs, uint64_t handle, uint64_t size, fesfs_done_t done,
                            void* ctx);
  /* 9 */ fesfs_unused_op_t unused9;
  /* 10 */ void (*sparse)(uint64_t fs, uint64_t handle, const uint64_t* offsets, uint64_t count,
                          fesfs_done_t done, void* ctx);
  /* 11 */ fesfs_unused_op_t unused11;
  /* 12 */ void (*unlink)(uint64_t fs, const char* path, fesfs_done_t done, void* ctx);
  /* 13 */ fesfs_unused_op_t unused13;
  /* 14 */ void (*mkdir)(uint64_t fs, const char* path, fesfs_done_t done, void* ctx);
  /* 15 */ void (*stat)(uint64_t fs, const char* path, fesfs_stat_t* stat, fesfs_done_t done,
                        void* ctx);
  /* 16 */ void (*opendir)(uint64_t fs, const char* path, uint64_t* directory, fesfs_done_t done,
                           void* ctx);
  /* 17 */ void (*readdir)(uint64_t fs, uint64_t directory, fesfs_buffer_t* buffer,
                           fesfs_done_t done, void* ctx);
  /* 18 */ void (*closedir)(uint64_t fs, uint64_t directory, fesfs_done_t done, void* ctx);
  /* 19 */ void (*get_alloc_info)(uint64_t fs, uint64_t handle, fesfs_alloc_info_t* record,
                                  fesfs_done_t done, void* ctx);
  /* 20 */ void (*clone)(uint64_t fs, const char* source, const char* destination,
                         fesfs_done_t done, void* ctx);
  /* 21 */ void (*rename_safe)(uint64_t fs, const char* source, const char* destination,
                               fesfs_done_t done, void* ctx);
  /* 22 */ void (*swap)(uint64_t fs, uint64_t first, uint64_t second, fesfs_done_t done, void* ctx);
} fesfs_operations_t;

/* The mount record. `fs` is 0 while nothing is mounted; `spare` is never read. */
typedef struct fesfs_mount_t {
  uint64_t fs;
  fesfs_operations_t* ops;
  uint64_t spare;
} fesfs_mount_t;

/*
 * Mounts the file system: `params` is the address of one pointer to the NUL-terminated
 * parameter text ("FesfsParams"); on success the plug-in fills `*mount`, which must stay in
 * place until the unmount has completed.
 */
void fesfs_mount(const char* const* params, fesfs_mount_t* mount, fesfs_done_t done, void* ctx);
typedef void (*fesfs_mount_fn)(const char* const* params, fesfs_mount_t* mount, fesfs_done_t done,
                               void* ctx);

/* Unmounts it. No operation may be issued once the unmount has begun. */
void fesfs_umount(fesfs_mount_t* mount, fesfs_done_t done, void* ctx);
typedef void (*fesfs_umount_fn)(fesfs_mount_t* mount, fesfs_done_t done, void* ctx);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(fesfs_stat_t) == 64);
static_assert(offsetof(fesfs_stat_t, size) == 16);
static_assert(offsetof(fesfs_stat_t, allocated) == 32);
static_assert(offsetof(fesfs_stat_t, mtime) == 48);
static_assert(sizeof(fesfs_buffer_t) == 16);
static_assert(offsetof(fesfs_buffer_t, size) == 8);
static_assert(sizeof(fesfs_dirent_t) == FESFS_DIRENT_HEADER_SIZE);
static_assert(offsetof(fesfs_dirent_t, namelen) == 8);
static_assert(offsetof(fesfs_dirent_t, type) == 10);
static_assert(sizeof(fesfs_alloc_info_t) == 40);
static_assert(offsetof(fesfs_alloc_info_t, entries) == 8);
static_assert(offsetof(fesfs_alloc_info_t, count) == 16);
static_assert(offsetof(fesfs_alloc_info_t, value1) == 24);
static_assert(offsetof(fesfs_alloc_info_t, value2) == 32);
static_assert(sizeof(fesfs_append_result_t) == 16);
static_assert(sizeof(fesfs_operations_t) == 23 * sizeof(void*));
static_assert(offsetof(fesfs_operations_t, ftruncate) == 8 * sizeof(void*));
static_assert(offsetof(fesfs_operations_t, sparse) == 10 * sizeof(void*));
static_assert(offsetof(fesfs_operations_t, unlink) == 12 * sizeof(void*));
static_assert(offsetof(fesfs_operations_t, mkdir) == 14 * sizeof(void*));
static_assert(offsetof(fesfs_operations_t, swap) == 22 * sizeof(void*));
static_assert(sizeof(fesfs_mount_t) == 24);
static_assert(offsetof(fesfs_mount_t, ops) == 8);
#endif
