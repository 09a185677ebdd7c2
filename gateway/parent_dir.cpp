// The parent directories of a file that a plug-in call is about to create, and the retry of
// that call once they exist.
#include <memory>
#include <utility>

#include "common/completion.h"
#include "gateway/front_end_server.h"
#include "logging_lib/log_context.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"

namespace Kestrova {
namespace {

using LoggingLib::kMajor;

using DoneFunction = std::function<void(const Error&)>;

constexpr uint32_t kNoEntry = 0x980028;
constexpr uint32_t kExists = 0x98041A;

// A parent that another request made between this one's look and its mkdir is there all the
// same: its "File exists" is no reason to fail the create waiting for it. Whatever stands at
// that name, the retried operation then meets it and says so.
Error MadeOrExisting(const Error& error) {
  return error.GetCode() == kExists ? Error() : error;
}

// One MakeParentDir call: its log context, the parent it makes and its completion, kept alive
// by the completions of its plug-in calls.
class ParentDirMaker : public std::enable_shared_from_this<ParentDirMaker>,
                       public LoggingLib::LoggingClass {
 public:
  ParentDirMaker(const std::string& path, DoneFunction&& done) : done_(std::move(done)) {
    AddContext(std::make_shared<LoggingLib::LogContext>(KESTROVA_TEXT("Make parent dir for '%1%'"),
                                                        Trace::MakeFeeder(path)));
  }

  void Run(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      const Error error(0x988075, __LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_TEXT("MakeParentDir"),
                        KESTROVA_TEXT("Wrong path given"));
      KESTROVA_LOG(*this, kMajor, "%1%.", error);
      PostCompletion(TakeCallback(done_), error);
      return;
    }
    // "/a" gives "": the root's own name, which the plug-in answers for.
    parent_ = path.substr(0, slash);
    Mkdir([self = shared_from_this()](const Error& error) { self->OnMkdirDone(error); });
  }

  void OnMkdirDone(const Error& answer) {
    const Error error = MadeOrExisting(answer);
    if (error.GetCode() == 0) {
      PostCompletion(TakeCallback(done_));
      return;
    }
    if (error.GetCode() == kNoEntry) {
      // The grand-parent is missing too: made first, then this level once more.
      MakeParentDir(parent_,
                    [self = shared_from_this()](const Error& result) { self->RetryMkdir(result); });
      return;
    }
    KESTROVA_LOG(*this, kMajor, "mkdir error: {%1%}.", error);
    PostCompletion(TakeCallback(done_), error);
  }

  void RetryMkdir(const Error& error) {
    if (error.GetCode() != 0) {
      PostCompletion(TakeCallback(done_), error);
      return;
    }
    Mkdir([self = shared_from_this()](const Error& result) { self->OnRetryDone(result); });
  }

  void OnRetryDone(const Error& answer) {
    const Error error = MadeOrExisting(answer);
    if (error.GetCode() != 0) {
      KESTROVA_LOG(*this, kMajor, "mkdir retry error: {%1%}.", error);
    }
    PostCompletion(TakeCallback(done_), error);
  }

 private:
  // The plug-in's mkdir of the parent; the completion holds this object, and with it the
  // path the plug-in reads, until it has run.
  void Mkdir(DoneFunction&& next) {
    const FrontendServer* const server = FrontendServer::instance.load();
    if (server == nullptr) {
      PostCompletion(std::move(next), detail::MakeCanceledError());
      return;
    }
    const fesfs_mount_t fesfs = server->GetFesfs();
    CallFesfs(std::move(next), [&](fesfs_done_t function, void* context) {
      fesfs.ops->mkdir(fesfs.fs, parent_.c_str(), function, context);
    });
  }

  DoneFunction done_;
  std::string parent_;
};

}  // namespace

void CreateWithParentDirRetry(const FesfsOperation& operation, const std::string& path,
                              DoneFunction done) {
  operation([operation, path, done = std::move(done)](const Error& error) {
    HandleFileCreationError(error, operation, path, done);
  });
}

void HandleFileCreationError(const Error& error, const FesfsOperation& operation,
                             const std::string& path, DoneFunction done) {
  if (error.GetCode() == 0) {
    done(error);
    return;
  }
  // The second attempt gets the caller's own completion: there is never a third.
  DoneFunction retry = [operation, done](const Error& made) mutable {
    if (made.GetCode() != 0) {
      done(made);
      return;
    }
    operation(std::move(done));
  };
  if (error.GetCode() == kNoEntry) {
    MakeParentDir(path, std::move(retry));
    return;
  }
  PostCompletion(std::move(retry), error);
}

void MakeParentDir(const std::string& path, DoneFunction&& done) {
  const auto maker = std::make_shared<ParentDirMaker>(path, std::move(done));
  maker->Run(path);
}

}  // namespace Kestrova
