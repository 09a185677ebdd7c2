/*
 * Cuts the growing journals into slices a test can compare: a mark records how many lines each
 * journal holds, and a later read returns the lines beyond it. Metadata server lines are counted
 * and read through the same GetState filter, so such lines arriving after a mark cannot shift its
 * index.
 */
#include "gateway/journal_slice_helper.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace Kestrova::Testing {
namespace {

std::vector<std::string> MdsLines(FileServerProcess& server) {
  std::vector<std::string> lines;
  for (std::string& line : server.Mds().JournalLines()) {
    if (line.rfind("GetState", 0) != 0) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace

// "op=open path=/a path2=- flags=0x103 status=0x0" becomes "open /a flags=0x103 0x0"; a "-" drops
// that path.
std::string ShortenFesfsLine(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
      fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  std::string text = fields["op"];
  for (const char* key : {"path", "path2"}) {
    if (fields[key] != "-") {
      text += " " + fields[key];
    }
  }
  if (fields["op"] == "open") {
    text += " flags=" + fields["flags"];
  }
  return text + " " + fields["status"];
}

void ExpectLogged(FileServerProcess& server, const std::string& part, std::size_t count) {
  // A count of zero has nothing to wait for, so the output is checked as it stands.
  EXPECT_TRUE(count == 0 || server.WaitForText(part, count)) << part;
  EXPECT_EQ(LinesWith(server.Output(), part).size(), count) << part;
}

void JournalSlice::Mark() {
  fesfs_mark_ = server_.JournalLines().size();
  mds_mark_ = MdsLines(server_).size();
}

std::vector<std::string> JournalSlice::Fesfs(bool with_closes) const {
  const std::vector<std::string> lines = server_.JournalLines();
  std::vector<std::string> calls;
  for (std::size_t k = fesfs_mark_; k < lines.size(); ++k) {
    std::string call = ShortenFesfsLine(lines[k]);
    // The trailing space in "close " keeps closedir calls in the slice.
    if (with_closes || call.rfind("close ", 0) != 0) {
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

std::vector<std::string> JournalSlice::Mds() const {
  const std::vector<std::string> lines = MdsLines(server_);
  // Clamped, so a journal shorter than the mark gives an empty slice.
  return std::vector<std::string>(
      lines.begin() + static_cast<std::ptrdiff_t>(std::min(mds_mark_, lines.size())), lines.end());
}

}  // namespace Kestrova::Testing
