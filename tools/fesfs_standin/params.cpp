/*
 * Turns one text of key=value pairs into a set of parameters, and offers two independent helpers:
 * one maps errno values to status codes, the other cuts a path into components. ParseParams splits
 * the text at ';', checks each value as it meets it and stops at the first bad one, leaving a
 * message in the caller's error string. Failure and delay rules have parsers of their own, which
 * take an operation only if the constant name table lists it. No state is kept between calls.
 */
#include <errno.h>

#include <charconv>
#include <string>
#include <string_view>

#include "tools/fesfs_standin/fesfs_standin.h"

namespace Kestrova::FesfsStandin {

namespace {

constexpr std::string_view kOperationNames[] = {
    "open",    "close",     "read",     "append",         "pad",     "fsync",
    "fstat",   "ftruncate", "sparse",   "unlink",         "mkdir",   "stat",
    "opendir", "readdir",   "closedir", "get_alloc_info", "clone",   "rename_safe",
    "swap",    "unused7",   "unused9",  "unused11",       "unused13"};

// A whole unsigned number, decimal or with a 0x prefix hexadecimal; nothing else accepted.
bool ParseUnsigned(std::string_view text, uint64_t& value) {
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal, stops at the x and is
  // refused. "0x1F" loses its prefix and gives 31.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Both tests are needed: a number too large for 64 bits sets the error, while "12k" parses as 12
  // without one and is caught only because the end falls short.
  return error == std::errc() && end == text.data() + text.size();
}

// Empty parts are kept, so "a::b" gives three parts and an empty text gives one. Callers can
// therefore read parts[0] unchecked. The parts are views into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// Fields left out keep the rule's initial values, but a field that is present must be a number:
// "open:5:" is refused for its empty count.
bool ParseFail(std::string_view value, FailRule& rule, std::string& error) {
  const std::vector<std::string_view> parts = Split(value, ':');
  uint64_t status = 0;
  if (parts.size() < 2 || parts.size() > 4 || !IsOperationName(parts[0]) ||
      !ParseUnsigned(parts[1], status) || status > UINT32_MAX ||
      (parts.size() > 2 && !ParseUnsigned(parts[2], rule.count)) ||
      (parts.size() > 3 && !ParseUnsigned(parts[3], rule.after))) {
    error = "fail= wants op:status[:count[:after]], got '" + std::string(value) + "'";
    return false;
  }
  rule.op = parts[0];
  // The range check above makes the narrowing lossless. Going through uint32_t keeps the bit
  // pattern, so 0xFFFFFFFF becomes -1.
  rule.status = static_cast<int32_t>(static_cast<uint32_t>(status));
  return true;
}

bool ParseDelay(std::string_view value, DelayRule& rule, std::string& error) {
  const std::vector<std::string_view> parts = Split(value, ':');
  // An hour is far beyond any test's patience; a larger value is a typo.
  if (parts.size() != 2 || !IsOperationName(parts[0]) ||
      !ParseUnsigned(parts[1], rule.milliseconds) || rule.milliseconds > 3'600'000) {
    error = "delay= wants op:ms (ms up to 3600000), got '" + std::string(value) + "'";
    return false;
  }
  rule.op = parts[0];
  return true;
}

}  // namespace

int32_t StatusFromErrno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return 0x02850002;
    case EEXIST:
      return 0x02850011;
    case EOPNOTSUPP:  // ENOTSUP is the same value on Linux
    case ENOSYS:
      return 0x02850012;
    default:
      // The low 16 bits carry the errno itself: EACCES, 13 on Linux, becomes 0x0286000D.
      return static_cast<int32_t>(0x02860000u | static_cast<uint32_t>(error_number & 0xFFFF));
  }
}

bool IsOperationName(std::string_view op) {
  for (std::string_view name : kOperationNames) {
    if (name == op) {
      return true;
    }
  }
  return false;
}

// Repeated fail and delay pairs add up in order, while for the other keys the last one wins. The
// error string is written only on failure.
std::optional<Params> ParseParams(std::string_view text, std::string& error) {
  Params params;
  bool has_root = false;
  for (std::string_view pair : Split(text, ';')) {
    if (pair.empty()) {
      continue;  // a trailing ';' or an empty text
    }
    // The first '=' ends the key, so a value may contain further ones, though never a ';'.
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      error = "parameter without '=': '" + std::string(pair) + "'";
      return std::nullopt;
    }
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    uint64_t number = 0;
    bool good = true;
    if (key == "root") {
      params.root = value;
      has_root = true;
      good = !value.empty();
    } else if (key == "threads") {
      good = ParseUnsigned(value, number) && number >= 1 && number <= 256;
      params.threads = static_cast<unsigned>(number);
    } else if (key == "journal") {
      params.journal = value;
      good = !value.empty();
    } else if (key == "inline") {
      good = value == "0" || value == "1";
      params.inline_done = value == "1";
    } else if (key == "alloc_unit") {
      good = ParseUnsigned(value, params.alloc_unit) && params.alloc_unit > 0;
    } else if (key == "pad_unit") {
      good = ParseUnsigned(value, params.pad_unit) && params.pad_unit > 0 &&
             params.pad_unit <= (uint64_t{1} << 40);
    } else if (key == "fail") {
      FailRule rule;
      if (!ParseFail(value, rule, error)) {
        return std::nullopt;
      }
      params.fail.push_back(rule);
    } else if (key == "delay") {
      DelayRule rule;
      if (!ParseDelay(value, rule, error)) {
        return std::nullopt;
      }
      params.delay.push_back(rule);
    } else {
      error = "unknown parameter '" + std::string(key) + "'";
      return std::nullopt;
    }
    if (!good) {
      error = "bad value for '" + std::string(key) + "': '" + std::string(value) + "'";
      return std::nullopt;
    }
  }
  if (!has_root) {
    error = "no root= given";
    return std::nullopt;
  }
  return params;
}

// Empty parts and "." vanish, so "/a//./b" gives a and b, and "/" gives success with no
// components.
int SplitPath(std::string_view path, std::vector<std::string>& components) {
  components.clear();
  for (std::string_view part : Split(path, '/')) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // Refused even where it would stay beneath root: the server never sends one, so one
      // arriving here is a name it should have refused.
      components.clear();
      return EXDEV;
    }
    components.emplace_back(part);
  }
  return 0;
}

}  // namespace Kestrova::FesfsStandin
