#pragma once

#include <memory>

#include "common/completion.h"
#include "common/exception.h"
#include "connection_manager/request.h"
#include "mds_catcher/mds_catcher.h"

namespace Kestrova::FesRequests {

// Hands `request` to the main metadata server through the catcher; `done` runs once on the
// thread pool, after the request's answer function. A process without a catcher (a module
// test) answers as a catcher without a target would: 0x980034.
inline void ExecuteMdsRequest(std::shared_ptr<BasicRequest> request,
                              std::function<void(const Error&)> done) {
  MdsCatcher* catcher = MdsCatcher::instance.load();
  if (catcher == nullptr) {
    PostCompletion(std::move(done), KESTROVA_ERROR(0x980034, "Metadata target server unknown."));
    return;
  }
  catcher->ExecuteRequest(std::move(request), std::move(done));
}

}  // namespace Kestrova::FesRequests
