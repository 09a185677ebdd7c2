/*
 * Puts the fields of each metadata-server request and answer in their wire order, and passes a
 * received answer on to the caller. A client constructor stores the request fields and wraps the
 * caller's function in a handler; the body methods then run the fields through the task, and the
 * handler reads the answer members last. Since both ends use these classes, one field list defines
 * the layout for sender and receiver alike, so changing an order or a width here changes the
 * protocol.
 */
#include "mds_catcher/mds_requests.h"

#include <utility>

#include "connection_manager/ties.h"

namespace Kestrova::MdsRequests {

// Each client constructor installs a handler that hands the answer fields, read into the
// request by then, to the answer function; the request outlives its handler's run.

GetState::GetState(Answer answer) {
  // Capturing `this` rather than the value matters: `state` is still value-initialized here, and
  // the handler must see what the answer put there later.
  SetHandler(std::function<void()>([this, answer = std::move(answer)] {
    // An empty std::function would throw std::bad_function_call when called, so a caller that
    // doesn't need the answer may pass an empty one.
    if (answer) {
      answer(state);
    }
  }));
}

void GetState::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, state);
}

GetLockInfo::GetLockInfo(std::string name_value, unsigned long lock_value, Answer answer)
    : name(std::move(name_value)), lock(lock_value) {
  SetHandler(std::function<void()>([this, answer = std::move(answer)] {
    if (answer) {
      answer(level);
    }
  }));
}

void GetLockInfo::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, name, lock);
}

void GetLockInfo::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, level);
}

LockFile::LockFile(std::string name_value, unsigned long lock_value, unsigned char level_value,
                   Answer answer)
    : name(std::move(name_value)), lock(lock_value), level(level_value) {
  SetHandler(std::function<void()>([this, answer = std::move(answer)] {
    if (answer) {
      answer(granted);
    }
  }));
}

void LockFile::SerializeRequestBody(RequestTaskBase& task) {
  // The base part goes first because the transaction words precede the name on the wire.
  TransactionRequest::SerializeRequestBody(task);
  SerializeFields(task, name, lock, level, reserved);
}

void LockFile::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, granted);
}

UnlockFile::UnlockFile(std::string name_value, unsigned long lock_value, Answer answer)
    : name(std::move(name_value)), lock(lock_value) {
  // There are no answer fields to read, so the handler needs no `this`.
  SetHandler(std::function<void()>([answer = std::move(answer)] {
    if (answer) {
      answer();
    }
  }));
}

void UnlockFile::SerializeRequestBody(RequestTaskBase& task) {
  TransactionRequest::SerializeRequestBody(task);
  SerializeFields(task, name, lock);
}

RenameFileOverwrite::RenameFileOverwrite(std::string source_value, std::string destination_value,
                                         unsigned long lock_value, Answer answer)
    : source(std::move(source_value)), destination(std::move(destination_value)), lock(lock_value) {
  SetHandler(std::function<void()>([answer = std::move(answer)] {
    if (answer) {
      answer();
    }
  }));
}

void RenameFileOverwrite::SerializeRequestBody(RequestTaskBase& task) {
  TransactionRequest::SerializeRequestBody(task);
  // Both names are strings, so swapping them would still compile but rename in the wrong
  // direction.
  SerializeFields(task, source, destination, lock, reserved);
}

GetFileXInfo::GetFileXInfo(std::string name_value, Answer answer) : name(std::move(name_value)) {
  SetHandler(std::function<void()>([this, answer = std::move(answer)] {
    if (answer) {
      // Both arguments refer to members of this request; an answer function that needs them after
      // it returns must copy them.
      answer(info, xData);
    }
  }));
}

void GetFileXInfo::SerializeRequestBody(RequestTaskBase& task) {
  SerializeFields(task, name);
}

void GetFileXInfo::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, info, xData);
}

ExtendedOpenCreate::ExtendedOpenCreate(std::string name_value, unsigned char flags_value,
                                       unsigned char lock_type_value, unsigned long lock_value,
                                       Answer answer)
    : name(std::move(name_value)),
      flags(flags_value),
      lock_type(lock_type_value),
      lock(lock_value) {
  SetHandler(std::function<void()>([this, answer = std::move(answer)] {
    if (answer) {
      answer(granted, info);
    }
  }));
}

void ExtendedOpenCreate::SerializeRequestBody(RequestTaskBase& task) {
  TransactionRequest::SerializeRequestBody(task);
  // After the name come 25 fixed bytes: 1 + 1 + 8 + 8 + 1 + 1 + 1 + 4.
  SerializeFields(task, name, flags, lock_type, lock, reserved, trailer1, trailer2, trailer3,
                  trailer_size);
}

void ExtendedOpenCreate::SerializeResponseBody(RequestTaskBase& task) {
  SerializeFields(task, granted, info);
}

}  // namespace Kestrova::MdsRequests
