#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trace.h"

namespace Kestrova::Trace {

// The parser that substitutes a message's parameters into its format, in place.
//
// Per-cent mode (the system's only mode in use): parameter k (from 1) replaces every "%k%"
// with its decimal form and every "%xk%" with its upper-case hexadecimal form. A parameter
// without a placeholder goes to the unplaced text, joined by ", ". Brace mode numbers the
// placeholders "{k}"/"{xk}" from 0; printf mode reads the format as one conversion per
// parameter. One converter serves one rendering on one thread.
//
// A parameter's placeholders are searched for in the whole text, also in what earlier
// parameters inserted. Repeated occurrences of one placeholder may grow the text by at most
// 1 MiB in all (the first occurrence, and any whose replacement is not longer than the
// placeholder, are always replaced); those beyond it are left as they are, so that parameters
// repeating later placeholders cannot multiply the text without bound. In printf mode a
// conversion whose width or precision is above that same bound is left as it is and its
// parameter goes to the unplaced text, as for a conversion that does not fit its parameter.
class ParamsToTextConverter final : public Parser {
 public:
  enum class Mode : uint8_t {
    PerCent = 0,
    Printf = 1,
    Brace = 2
  };

  // Binds to the caller's string, which holds the format and then the result. The format
  // begins at `start`: the characters before it are left as they are and never searched, so
  // that a caller can render straight after a prefix of its own.
  explicit ParamsToTextConverter(std::string& text, std::size_t start = 0)
      : text_(&text), start_(start), position_(start) {}

  void Put(bool value) override;
  void Put(char value) override;
  void Put(unsigned char value) override;
  void Put(short value) override;
  void Put(unsigned short value) override;
  void Put(int value) override;
  void Put(unsigned int value) override;
  void Put(long value) override;
  void Put(unsigned long value) override;
  void Put(long long value) override;
  void Put(unsigned long long value) override;
  void Put(float value) override;
  void Put(double value) override;
  void Put(const void* value) override;
  void Put(const Error& value) override;
  void Put(const std::string& value) override;

  void UsePrintfFormat() override { mode_ = Mode::Printf; }

  void UseBraceFormat() override {
    mode_ = Mode::Brace;
    next_index_ = 0;
  }

  // Printf mode: collapses the "%%" left after the last parameter. No effect otherwise.
  void Finish();

  // The ", "-joined unplaced parameters; empties them.
  std::string TakeUnplaced();

 private:
  template <class Value>
  void Place(const Value& value);
  template <class Value>
  void PlacePrintf(const Value& value);
  template <class Value>
  void AddUnplaced(const Value& value);
  void SkipToConversion();

  std::string* text_;
  std::size_t start_;
  // A plain string, not a stream: a converter lives for one rendering and a stream's
  // construction would cost more than most renderings.
  std::string unplaced_;
  Mode mode_ = Mode::PerCent;
  uint8_t next_index_ = 1;
  uint8_t unplaced_count_ = 0;
  // Printf mode: where the next conversion is looked for.
  std::size_t position_;
};

// Upper-case hexadecimal digits of `value` without leading zeros ("0" for 0).
std::string HexText(unsigned int value);

}  // namespace Kestrova::Trace
