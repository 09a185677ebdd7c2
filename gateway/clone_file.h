#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/short_command.h"
#include "gateway/user_data_manager.h"

// A clone of a file under a new name, made by the plug-in; missing directories of the new name
// are made on the way. No response body (integers little-endian, a string is a u32 byte count
// and the bytes):
//
// | request   | id                 | request body                                             |
// |-----------|--------------------|----------------------------------------------------------|
// | CloneFile | 0x7d3021c79f06456c | source path, source sub, destination path, destination   |
// |           |                    | sub: string; lock: u64                                   |
//
// With a client lock the source is admitted at the shared level under it until the command is
// freed; with lock 0 nothing is admitted and no metadata server is asked. The destination is
// never admitted.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kCloneFileRequestId = 0x7d3021c79f06456c;

class CloneFile : public BasicRequestT<kCloneFileRequestId> {
 public:
  static constexpr uint64_t kRequestId = kCloneFileRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's names; the plug-in paths once the command has started.
  std::string source_path;
  std::string source_sub;
  std::string destination_path;
  std::string destination_sub;
  unsigned long lock = 0;
};

// Serves CloneFile. Steps run on pool workers, one after the other, so it takes no lock.
class CloneFileCommand : public ShortCommand<CloneFileCommand, CloneFile> {
 public:
  explicit CloneFileCommand(std::shared_ptr<FesUserDataManager> user_data);
  // "Destroying." at Debug; the admission, if any, ends here.
  ~CloneFileCommand() override;

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // After the admission (or at once for lock 0): "Error while starting i/o: {%1%}." at Major
  // and its code, or the clone, retried once after the destination's directories were made.
  void IOStarted(const Error& error);

  // The clone's completion: "clone error: {%1%}." at Major or "Command succeeded." at Event.
  void Cloned(const Error& error);

 private:
  // The destination as its name resolution gave it; the source is name_.
  FileName destination_name_;
};

}  // namespace Kestrova::FesRequests
