#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/file_server_process_helper.h"

// What every fault and attack row of the end-to-end suite checks once the dust has settled:
// the plug-in's handles all closed again, every command gone, the bytes where they belong.
namespace Kestrova::FaultTesting {

// Writes `contents` to a local file, making its folders.
void WriteFile(const std::filesystem::path& path, const std::string& contents);

// The value of `key` in a journal line ("" when absent).
std::string Field(const std::string& line, const std::string& key);

// The handles the journal shows opened (open and opendir that succeeded) and not closed
// (close, closedir), as "open 7 /owner2/f" lines; empty when every one was closed.
std::vector<std::string> OpenHandles(const std::vector<std::string>& journal);

// Waits (bounded) until every handle the server opened is closed again; the ones still open.
std::vector<std::string> WaitForHandlesClosed(const Testing::FileServerProcess& server);

// Waits (bounded) until every command flow of the statistics dump ("...Command=") is 0; the
// dump's lines of the flows that are not ("" when all are).
std::string WaitForCommandsIdle(const Testing::FileServerProcess& server);

// The journal lines whose paths (path= and path2=, the mount's aside) are not `folder` or
// below it.
std::vector<std::string> PathsOutside(const std::vector<std::string>& journal,
                                      const std::string& folder);

// A digest of the tree at `root`: every entry's relative name, type, link target or content,
// sorted; the same text before and after means nothing in it changed.
std::string TreeDigest(const std::filesystem::path& root);

// Whether `text` is the start of `whole`.
bool IsPrefix(const std::string& text, const std::string& whole);

}  // namespace Kestrova::FaultTesting
