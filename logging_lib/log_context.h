#pragma once

#include <memory>
#include <vector>

#include "common/trace.h"
#include "logging_lib/log_message.h"

namespace Kestrova::LoggingLib {

// What names the object that logs ("Low Level", "Read file '%1%'#%x2%"): one context or a flat
// set of them. Immutable once made and always held by std::shared_ptr, so every message an
// object logs can share it with the object and with other threads without a lock.
class LogContextBase {
 public:
  LogContextBase() = default;
  LogContextBase(const LogContextBase&) = delete;
  LogContextBase& operator=(const LogContextBase&) = delete;

  // The context made of this one followed by `other`; neither operand changes and a new set
  // shares the members of both:
  //   single A + empty / unknown kind -> A itself     set S + empty / unknown kind -> S itself
  //   single A + single B -> new [A, B]                set S + single B -> new [S..., B]
  //   single A + set T    -> new [T..., A]             set S + set T    -> new [S..., T...]
  // (the one case out of order: a single context combined with a set comes after the set's
  // members). This object must be owned by a std::shared_ptr (the results may be itself).
  virtual std::shared_ptr<LogContextBase> Combine(const std::shared_ptr<LogContextBase>& other) = 0;

  // Hands the context's entries to `record`, one per single context, in order.
  virtual void Write(LogRecordBase& record) const = 0;

  // Whether `pattern` occurs in the unrendered format text of this context (of any member of a
  // set): a context "Read file '%1%'" contains "Read file" but never a file name. The empty
  // pattern, and a null one, is contained in every context.
  virtual bool Contains(const char* pattern) const = 0;

  virtual ~LogContextBase() = default;
};

// One context: a format text and its parameters. Make it with std::make_shared.
class LogContext : public LogContextBase,
                   public LogEntry,
                   public std::enable_shared_from_this<LogContext> {
 public:
  // Takes over both.
  LogContext(Trace::Text format_text, Trace::ParamsFeeder feeder) noexcept
      : LogEntry(std::move(format_text), std::move(feeder)) {}

  std::shared_ptr<LogContextBase> Combine(const std::shared_ptr<LogContextBase>& other) override;

  // Its own entry.
  void Write(LogRecordBase& record) const override;

  bool Contains(const char* pattern) const override;
};

// Several contexts in the order they were combined. Flat: a member is always a single context.
class LogContextSet : public LogContextBase, public std::enable_shared_from_this<LogContextSet> {
 public:
  using Members = std::vector<std::shared_ptr<LogContext>>;

  // [first, second]. Neither may be empty.
  LogContextSet(std::shared_ptr<LogContext> first, std::shared_ptr<LogContext> second);
  // [head..., last]. `last` may not be empty.
  LogContextSet(Members head, std::shared_ptr<LogContext> last);
  // [first..., second...].
  LogContextSet(const Members& first, const Members& second);

  std::shared_ptr<LogContextBase> Combine(const std::shared_ptr<LogContextBase>& other) override;

  // Each member's entry, in member order.
  void Write(LogRecordBase& record) const override;

  // True when any member contains the pattern.
  bool Contains(const char* pattern) const override;

  const Members& GetMembers() const noexcept { return members; }

 private:
  Members members;  // NOLINT(readability-identifier-naming): the system's own name
};

}  // namespace Kestrova::LoggingLib
