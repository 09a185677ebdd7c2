#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_manager/request.h"
#include "gateway/command.h"
#include "gateway/fesfs.h"
#include "gateway/short_command.h"
#include "gateway/user_data_manager.h"

// Where a file holds its data, as the plug-in describes it from an offset on, answered in
// 32-bit values (integers little-endian, a string is a u32 byte count and the bytes, a vector
// a u32 element count and the elements):
//
// | request           | id                 | request body     | response body (code 0 only)  |
// |-------------------|--------------------|------------------|------------------------------|
// | GetAllocationInfo | 0xcb18ef28539e65b6 | path: string,    | first value: u32,            |
// |                   |                    | sub: string,     | second value: u32,           |
// |                   |                    | offset: u64      | entries: vector of u32       |
//
// The meaning of the values and entries is the plug-in's. A value that does not fit 32 bits
// answers 0x988093 with no body rather than a cut number.
namespace Kestrova::FesRequests {

inline constexpr uint64_t kGetAllocationInfoRequestId = 0xcb18ef28539e65b6;

class GetAllocationInfo : public BasicRequestT<kGetAllocationInfoRequestId> {
 public:
  static constexpr uint64_t kRequestId = kGetAllocationInfoRequestId;

  void SerializeRequestBody(RequestTaskBase& task) override;
  void SerializeResponseBody(RequestTaskBase& task) override;

  // The client's path; the plug-in path once the command has started.
  std::string path;
  std::string sub;
  unsigned long offset = 0;

  unsigned int first_value = 0;
  unsigned int second_value = 0;
  std::vector<unsigned int> entries;
};

// Serves GetAllocationInfo: opens the file through the plug-in (no admission: it neither waits
// for other operations on the file nor holds them up), makes one get_alloc_info call with a
// buffer of FESFS_ALLOC_INFO_ENTRIES entries, narrows what it got and answers. The file stays
// open until the command is destroyed, whatever happened after the open. Runs on pool workers,
// one step after the other, so it takes no lock.
class GetAllocationInfoCommand : public ShortCommand<GetAllocationInfoCommand, GetAllocationInfo> {
 public:
  explicit GetAllocationInfoCommand(std::shared_ptr<FesUserDataManager> user_data);
  // "Destroying." at Debug; closes the file when the open succeeded, not waiting for it.
  ~GetAllocationInfoCommand() override;

  void Start(const CommandCompletion& done, const std::shared_ptr<FesUserDataManager>& user_data);

  // The open's completion: "Error while opening file: {%1%}." at Major and its code, or the
  // get_alloc_info call.
  void FileOpened(const Error& error);

  // The get_alloc_info completion: "get_alloc_info error: {%1%}." at Major and its code (also
  // for a count above the buffer, 0x980071); "Can't form response data: {%1%}." at Major and
  // 0x988093 for a value above 32 bits; else the answer.
  void AllocationInfoReceived(const Error& error);

 private:
  // Fills the response from the record and the buffer; throws 0x988093 for a value too large.
  void FormResponse();

  // Where the plug-in writes the handle: copied into handle_ only on success, so that a
  // plug-in writing something on a failure never has it closed.
  uint64_t opened_ = 0;
  std::vector<uint64_t> buffer_;
  fesfs_alloc_info_t record_{};
};

}  // namespace Kestrova::FesRequests
