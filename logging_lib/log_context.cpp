/*
 * Joins logging contexts into flat lists, hands them to records and searches their format texts.
 * Combining finds the operand's kind by dynamic cast, then returns the receiver or builds a fresh
 * set that copies only shared pointers. Writing and searching a set go member by member, so each
 * single context answers for its own entry.
 */
#include "logging_lib/log_context.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Kestrova::LoggingLib {
namespace {

// Combine hands out the object itself; a context not owned by a shared pointer is a misuse
// that would otherwise surface as std::bad_weak_ptr far from its cause.
template <class T>
std::shared_ptr<T> OwningPointer(T& object) {
  // lock() gives null for an object without an owner instead of throwing, so the assertion can
  // report it.
  std::shared_ptr<T> self = object.weak_from_this().lock();
  KESTROVA_ASSERT(self != nullptr);
  return self;
}

}  // namespace

std::shared_ptr<LogContextBase> LogContext::Combine(const std::shared_ptr<LogContextBase>& other) {
  std::shared_ptr<LogContext> self = OwningPointer(*this);
  if (!other) {
    return self;
  }
  if (auto single = std::dynamic_pointer_cast<LogContext>(other)) {
    return std::make_shared<LogContextSet>(std::move(self), std::move(single));
  }
  if (auto set = std::dynamic_pointer_cast<LogContextSet>(other)) {
    // `self` takes the set's single-context branch, so this delegation ends after one step.
    return set->Combine(self);
  }
  return self;
}

void LogContext::Write(LogRecordBase& record) const {
  LogEntry::Write(record);
}

bool LogContext::Contains(const char* pattern) const {
  // Answered before the text is looked at, so an empty pattern matches even an entry whose text is
  // absent.
  if (pattern == nullptr || *pattern == '\0') {
    return true;
  }
  const char* text = format.GetText();
  return text != nullptr && std::strstr(text, pattern) != nullptr;
}

LogContextSet::LogContextSet(std::shared_ptr<LogContext> first, std::shared_ptr<LogContext> second)
    : members{std::move(first), std::move(second)} {
  KESTROVA_ASSERT(members[0] != nullptr && members[1] != nullptr);
}

// `head` arrives by value: appending to it leaves the set it was copied from unchanged.
LogContextSet::LogContextSet(Members head, std::shared_ptr<LogContext> last)
    : members(std::move(head)) {
  KESTROVA_ASSERT(last != nullptr);
  members.push_back(std::move(last));
}

// Duplicates are kept: [A, B] combined with itself gives [A, B, A, B].
LogContextSet::LogContextSet(const Members& first, const Members& second) {
  members.reserve(first.size() + second.size());
  members.insert(members.end(), first.begin(), first.end());
  members.insert(members.end(), second.begin(), second.end());
}

std::shared_ptr<LogContextBase> LogContextSet::Combine(
    const std::shared_ptr<LogContextBase>& other) {
  if (!other) {
    return OwningPointer(*this);
  }
  if (auto single = std::dynamic_pointer_cast<LogContext>(other)) {
    return std::make_shared<LogContextSet>(members, std::move(single));
  }
  if (auto set = std::dynamic_pointer_cast<LogContextSet>(other)) {
    return std::make_shared<LogContextSet>(members, set->members);
  }
  return OwningPointer(*this);
}

void LogContextSet::Write(LogRecordBase& record) const {
  for (const std::shared_ptr<LogContext>& member : members) {
    member->Write(record);
  }
}

bool LogContextSet::Contains(const char* pattern) const {
  // The pattern must lie within one member's text; a match never spans two members.
  return std::ranges::any_of(members, [pattern](const std::shared_ptr<LogContext>& member) {
    return member->Contains(pattern);
  });
}

}  // namespace Kestrova::LoggingLib
