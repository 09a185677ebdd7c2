#pragma once

namespace Kestrova::Ssl {

// Where the server programs run on jemalloc (MallocIsJemalloc), sends the TLS library's own
// allocations to the C library's heap instead. Most of what an idle connection holds is the
// TLS library's: its connection object (7.6 KiB) and a hundred odd-sized pieces of session and
// peer certificate, which jemalloc's size classes round up by up to a fifth (8 KiB for that
// object) where the C library's heap adds a word. The request path's own objects stay on
// jemalloc.
//
// Must come before any other call into the TLS library (first thing in main): the library
// takes new allocation functions only while it has allocated nothing. Returns whether the
// allocations go to the C library's heap from now on: false when malloc is the C library's
// anyway, and false (nothing changed) when called too late.
bool UseSystemHeapForTlsLibrary();

}  // namespace Kestrova::Ssl
