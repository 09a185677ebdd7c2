#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "gateway/file_server_process_helper.h"

// What the two stand-ins behind a FileServerProcess journaled since a mark, shortened so that
// a test can compare whole sequences: the plug-in's calls as "op path [path2] [flags=0x..]
// status" (handles and sizes left out: they differ from run to run) and the metadata server's
// lines as written, without the catcher's GetState.
namespace Kestrova::Testing {

class JournalSlice {
 public:
  explicit JournalSlice(FileServerProcess& server) : server_(server) { Mark(); }

  // Starts a new slice at the journals' current ends.
  void Mark();

  // The plug-in's calls since the mark, in order; `with_closes` false leaves the closes out,
  // which a released handle may add at any time.
  std::vector<std::string> Fesfs(bool with_closes = false) const;

  // The metadata server's lines since the mark, in order.
  std::vector<std::string> Mds() const;

 private:
  FileServerProcess& server_;
  std::size_t fesfs_mark_ = 0;
  std::size_t mds_mark_ = 0;
};

// Waits until lines holding `part` have been logged `count` times and expects no more of them.
void ExpectLogged(FileServerProcess& server, const std::string& part, std::size_t count);

// One plug-in journal line shortened as above.
std::string ShortenFesfsLine(const std::string& line);

}  // namespace Kestrova::Testing
