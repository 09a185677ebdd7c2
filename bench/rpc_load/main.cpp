// A load generator for the server's short requests over TLS (or plain TCP): each thread drives
// its share of the connections from one epoll loop, each connection keeps `depth` requests in
// flight (pipelined: a new request leaves as each answer arrives), and the whole run counts
// the answers and times each one. It shares no code with the server: frames are written and
// read here byte by byte, little-endian, as the test client does.
//
//   rpc_load --port <port> [--host 127.0.0.1] [--connections 1] [--depth 1] [--threads 1]
//            [--seconds 2] [--payload 12]
//            [--request echo|size|read|list|create|append|delete|cycle|idle|http|http-idle|
//                       http-get|http-put] [--arrival all|one]
//            [--path <path>] [--sub <sub>] [--offset 0] [--size <bytes>] [--prefix <prefix>]
//            [--bytes <n>] [--sample <bytes>] [--message 65536]
//            [--tls <1.0|1.1|1.2|1.3> --certificate <file> --key <file>
//             [--ciphers <list>] [--suites <list>]]
//
// --request echo (the default) sends the demo echo type (id 0xDE300001) of the demo servers,
// whose body is one string: a u32 length and `payload` bytes (12 gives the 16-byte body).
// --request size sends the file server's GetFileSize (id 0x4b77d3a9f86546f7) of one file, its
// body the strings --path (required) and --sub (default empty), and takes 20-byte answers (the
// header and the u64 size); the file must exist, as any answer with a code other than 0 ends
// the run. --payload belongs to echo, --path and --sub to size and read.
// --request append streams --bytes (required) into files with the file server's AppendFile (id
// 0x0d8e9ea8488a4549): each connection, on a thread of its own, appends its share of the bytes
// to "<path><k>" (k its number) in data messages of --message bytes, then one flush, and waits
// for the flush's offset (start offset + its share). --seconds, --depth and --threads do not
// apply; it prints
//   bytes=N seconds=S mb_per_s=R connections=C protocol=P cipher=X
// and exits 1 when an append was refused or an answer was wrong.
//
// --request read streams the byte range [--offset, --offset + --size) of one file with the
// file server's long request ReadFile (id 0xcd4348aa14506957; parameters path, sub, offset,
// size), the range split evenly among the connections, one request per connection (--depth
// must be 1). Each answer is checked as it arrives (code 0, the sample size, sample frames no
// larger than it, the last one flagged, the final code 0) and its payload counted, not kept.
// The run ends when every read has ended; --seconds bounds it (default 60 for read) and the
// bytes must add up to the range. Prints one line:
//   bytes=N seconds=S MB_per_s=R connections=C protocol=P cipher=X sample_size=K
//
// --request list sends the file server's GetFileInfoList (id 0x47fa157df7d1ccb7) of the
// directory of --prefix (required, may be empty), its body that one string; each answer is
// read to its end by its own entry count (a u32, then per entry a string and three u64), so
// one request is one whole listing of the directory.
//
// --request create writes files: each connection, on a thread of its own with blocking sockets,
// takes an exclusive lock on "<path>.<n>" (LockFile, id 0x75197f49275c44b9; n the connection's
// number from 0) and writes --bytes / connections bytes to it with one CreateFile (id
// 0xb39be649352837a0) in samples of --sample bytes (at most the server's sample size), then
// reads the final code; --seconds and --depth do not apply. It prints one line:
//   bytes=N seconds=S MB_per_s=R samples=K connections=C sample=B protocol=P cipher=X
// where samples counts the frames sent (one plug-in append each).
//
// --request delete sends the file server's DeleteFile (id 0xa164c38b156b6f33) without a lock,
// pipelined as the short requests below, each of a name of its own, "<path>.<c>.<i>" (c the
// connection's number, i the invoke id; --sub as given), so that none waits for another: each
// one makes the server take and release an exclusive lock at the main metadata server around
// the unlink, so it measures the metadata round trips (a missing file is answered 0 too).
//
// --request cycle runs, on each connection (a thread of its own, blocking sockets), cycles of
// LockFile (exclusive) on "<path>.<n>", CreateFile of --bytes (default 4096) under that lock
// and UnlockFile, one after the other until --seconds; a cycle's latency runs from its LockFile
// leaving to its UnlockFile's answer. It prints one line:
//   cycles=N seconds=S cycles_per_s=R connections=C bytes=B protocol=P cipher=X p50_us=A p99_us=B
//
// --request idle opens the connections, sends one GetFileSize of --path on each and, once all
// are answered, prints "held=N" and keeps them open and silent until --seconds has passed; then
// the requests line below. The file-descriptor limit is raised to its hard limit first.
// --request http-idle does the same with one HTTP GET of --path (default "/") per connection,
// so that a web server's idle connections are held by the same client. --arrival one opens
// each connection only once the one before it has its answer (with --threads 1: strictly one
// handshake at a time); --arrival all (the default) opens them all at once.
//
// --request http-get and http-put speak HTTP/1.1 over the same connections and TLS settings, so
// that a web server faces the same client code: http-get fetches the byte range [--offset,
// --offset + --size) of the URL path --path, split among the connections as the read mode does
// (one GET with a Range each, a 206 answer of exactly that many bytes, counted and dropped);
// http-put sends --bytes, shared among the connections as the create mode does, each share
// with one PUT to "<path>.<n>" whose body is written in pieces of --sample bytes (a 201 or 204
// answer). Both print
//   bytes=N seconds=S MB_per_s=R connections=C sample=B protocol=P cipher=X
//
// --request http sends "GET <path> HTTP/1.1" (--path, default "/") with a Host header instead
// of a frame, pipelined as the others, and takes each answer by its header block and its
// Content-Length (or its chunks, for a listing); an answer other than 200 ends the run. It drives a
// web server over the same connections, handshakes and client certificate as the RPC requests, for
// a row whose peer must check a client certificate (which wrk cannot show).
//
// The other requests print one line:
//   requests=N seconds=S requests_per_s=R connections=C depth=D protocol=P cipher=X
//   p50_us=A p99_us=B failed=F
// and exits 1 when a connection failed or an answer was wrong. The connections open all at once
// (non-blocking connects); F counts those that failed (refused, reset, closed, a handshake
// refused, no answer 10 s after the end), each printed on the error output up to a few, and the
// run goes on without them; a wrong answer ends the run. Every connection gets at least one
// request, even one that comes up only after the run's seconds. A request's latency runs from
// the moment it is queued on its connection (pipelined requests wait there behind the ones
// before them, as a client's would) to the moment its whole answer has been read. As with wrk, the
// clock starts before the connections open: the handshakes count in the run's time. Each connection
// starts its requests as soon as its own handshake is done.
#include <signal.h>
#include <sys/resource.h>

#include "common.h"

using namespace Kestrova::RpcLoad;

int main(int argc, char** argv) {
  const std::optional<Settings> settings = ReadSettings(argc, argv);
  if (!settings) {
    return Usage();
  }
  // A server that resets a connection must not kill the load with SIGPIPE (OpenSSL writes
  // with write()).
  ::signal(SIGPIPE, SIG_IGN);
  {
    // Thousands of connections opened at once (idle ones, or a burst) take as many descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  SSL_CTX* context = nullptr;
  if (settings->tls) {
    context = MakeContext(*settings);
    if (context == nullptr) {
      return 1;
    }
  }
  const int status = settings->create                           ? RunCreate(*settings, context)
                     : settings->append                         ? RunAppend(*settings, context)
                     : settings->cycle                          ? RunCycle(*settings, context)
                     : settings->http_get || settings->http_put ? RunHttp(*settings, context)
                                                                : RunPipelined(*settings, context);
  SSL_CTX_free(context);
  return status;
}
