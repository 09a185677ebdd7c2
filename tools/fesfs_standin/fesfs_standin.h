#pragma once

/*
 * The stand-in file-system plug-in: the interface of gateway/fesfs.h served from a directory of
 * the local disk, for tests, the one-command run and the benchmarks. It is built both as the
 * loadable module libfesfs_standin.so (exporting only `fesfs_mount` and `fesfs_umount`) and as
 * a static library whose helpers below the tests check directly.
 *
 * It is as strict as real storage, so that a name the server should have refused shows up as
 * refused here instead of working by accident on a laxer local file system.
 *
 * Parameters ("FesfsParams"): key=value pairs joined by ';', spaces not trimmed, e.g.
 *   root=/srv/data;threads=4;journal=/tmp/j.log;fail=open:0x02860005:1:2;delay=read:50
 *
 *   root=<dir>        the directory served as "/" (required)
 *   threads=<n>       worker threads, 1 to 256 (default 4)
 *   journal=<file>    append one line per call to this file (created when missing)
 *   inline=<0|1>      1: every call runs and calls done before it returns (default 0: only
 *                     the quick calls do, see Threads)
 *   alloc_unit=<n>    unit of get_alloc_info's entries, bytes, > 0 (default 4096)
 *   pad_unit=<n>      pad's boundary, bytes, > 0 (default 4096)
 *   fail=op:status[:count[:after]]
 *                     the calls of `op` after the first `after` ones (default 0) fail with
 *                     `status` (decimal or 0x hex) without touching anything, `count` of them
 *                     (default 0: every one); may be given several times
 *   delay=op:ms       each call of `op` waits `ms` milliseconds before it runs; may repeat
 * An unknown key, a bad value or a missing root fails the mount. `op` is one of the operation
 * names of the journal below.
 *
 * Journal: one line per call, written in one write(2) and complete before that call's done is
 * called. Every line holds the same keys in the same order, space-separated:
 *
 *   op=<name> path=<p> path2=<p> handle=<n> handle2=<n> flags=0x<hex> fast=<0|1> size=<n>
 *   offset=<n> out=<n> out2=<n> status=0x<8 hex digits>
 *
 * Paths are printed as given by the caller, with every byte outside '!'..'~' and every '\'
 * written as \xHH; a path not passed is "-"; numbers not passed are 0. Per operation:
 *   mount          path=root
 *   umount         nothing
 *   open           path, flags, handle=the handle returned (0 on failure)
 *   close          handle
 *   read           handle, size asked, offset, out=bytes read
 *   append         handle, fast, size, out=bytes appended, out2=end offset
 *   pad            handle, out=bytes added
 *   fsync          handle
 *   fstat, stat    handle or path, out=size, out2=allocated bytes
 *   ftruncate      handle, size
 *   sparse         handle, size=number of offsets
 *   unlink, mkdir  path
 *   opendir        path, handle=the directory handle returned
 *   readdir        handle, size=capacity, out=bytes filled, out2=records (end marker included)
 *   closedir       handle
 *   get_alloc_info handle, offset, size=count given, out=count filled, out2=allocated units
 *   clone, rename_safe  path=source, path2=destination
 *   swap           handle, handle2
 *   unused7, unused9, unused11, unused13  nothing (always 0x02850012)
 *
 * Statuses: ENOENT 0x02850002, EEXIST 0x02850011, EOPNOTSUPP and ENOSYS 0x02850012, any other
 * errno e 0x02860000 | e (so the EXDEV of an escape is not mistaken for "not supported").
 * Refusals of the stand-in's own: a ".." component EXDEV, a symbolic link anywhere ELOOP, a
 * directory opened as a file EISDIR, another non-regular file (FIFO, device, socket) EINVAL, an
 * unknown handle EBADF, a call after the unmount began ESHUTDOWN, a null pointer EFAULT.
 *
 * Threads: any thread may call any operation. open, close, fstat and stat run on the caller's
 * thread and call done before they return, unless a delay rule names them; every other call
 * runs on a worker, which calls its done there. With inline=1 every call runs on the caller's
 * thread. `fesfs_umount` blocks its caller until the queued and running calls have ended, so
 * it must not be called from inside a done of the same mount (refused with EDEADLK when it
 * comes from a thread running one of the mount's calls).
 */

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrova::FesfsStandin {

// The status reported for the system error `error_number` (see the header comment).
int32_t StatusFromErrno(int error_number);

struct FailRule {
  std::string op;
  int32_t status = 0;
  uint64_t count = 0;  // 0: every call after the first `after`
  uint64_t after = 0;
};

struct DelayRule {
  std::string op;
  uint64_t milliseconds = 0;
};

struct Params {
  std::string root;
  unsigned threads = 4;
  std::string journal;
  bool inline_done = false;
  uint64_t alloc_unit = 4096;
  uint64_t pad_unit = 4096;
  std::vector<FailRule> fail;
  std::vector<DelayRule> delay;
};

// Parses the parameter text; on failure returns nothing and sets `error` to what was wrong.
std::optional<Params> ParseParams(std::string_view text, std::string& error);

// True for the names of the journal's operations (those that fail= and delay= accept).
bool IsOperationName(std::string_view op);

// The caller's path as the components below root: leading and doubled '/' and "." components
// dropped. Returns the errno of the refusal (EXDEV for a ".." component), or 0.
int SplitPath(std::string_view path, std::vector<std::string>& components);

}  // namespace Kestrova::FesfsStandin
