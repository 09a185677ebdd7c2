// Rendering a typical message and raising an error, beside Boost.Format and fmt on the same
// message when those libraries are installed. Every rendering row renders the nested error's
// own text; the raising rows say whether they format at the throw or keep copies for later.
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include <benchmark/benchmark.h>

#include "common/exception.h"
#include "common/params_to_text.h"

#if defined(KESTROVA_HAVE_BOOST)
#include <boost/format.hpp>
#endif
#if defined(KESTROVA_HAVE_FMT)
#include <fmt/format.h>
#endif

namespace Kestrova {
namespace {

const std::string kPath = "/volumes/main/users/alice/report.dat";
constexpr uint64_t kHandle = 0x7F3A12C4ULL;

Error NestedError() {
  return KESTROVA_ERROR(0x98003E, "System call failed with error: %1%.", 4);
}

// What a log or error text costs when it is finally shown: bind three parameters, render.
void BM_RenderOurs(benchmark::State& state) {
  const Error nested = NestedError();
  for (auto _ : state) {
    const Trace::ParamsFeeder feeder = Trace::MakeFeeder(kPath, kHandle, nested);
    std::string text = Trace::Render(KESTROVA_TEXT("Read file '%1%'#%x2% failed: {%3%}."), feeder);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_RenderOurs);

#if defined(KESTROVA_HAVE_BOOST)
void BM_RenderBoostFormat(benchmark::State& state) {
  const Error nested_error = NestedError();
  for (auto _ : state) {
    const std::string nested = nested_error.ToString();
    std::string text =
        (boost::format("Read file '%1%'#%2$X failed: {%3%}.") % kPath % kHandle % nested).str();
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_RenderBoostFormat);
#endif

#if defined(KESTROVA_HAVE_FMT)
void BM_RenderFmt(benchmark::State& state) {
  const Error nested_error = NestedError();
  for (auto _ : state) {
    const std::string nested = nested_error.ToString();
    std::string text = fmt::format("Read file '{}'#{:X} failed: {{{}}}.", kPath, kHandle, nested);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_RenderFmt);
#endif

// Raising and catching the same message formats nothing: the texts stay literals and the
// three parameters, the nested error among them, are bound as copies.
void BM_RaiseAndCatchOurs(benchmark::State& state) {
  const Error nested = NestedError();
  for (auto _ : state) {
    try {
      KESTROVA_THROW(0x980001, "Read file '%1%'#%x2% failed: {%3%}.", kPath, kHandle, nested);
    } catch (const Error& error) {
      benchmark::DoNotOptimize(error.GetCode());
    }
  }
}

BENCHMARK(BM_RaiseAndCatchOurs);

// The same work without our types: the thrown structure holds the code, the position, the format
// text and copies of the parameters, the nested error among them as a copy of its own structure;
// the text is formatted only when it is shown, which these rows never do.
template <class... Params>
struct CopiedError {
  uint32_t code;
  const char* file;
  int line;
  const char* function;
  const char* format;
  std::tuple<Params...> params;
};

template <class... Params>
CopiedError<std::decay_t<Params>...> MakeCopiedError(uint32_t code, const char* file, int line,
                                                     const char* function, const char* format,
                                                     Params&&... params) {
  return {code, file, line, function, format, std::tuple<std::decay_t<Params>...>(params...)};
}

void BM_RaiseAndCatchCopiedParameters(benchmark::State& state) {
  using Nested = CopiedError<int>;
  const Nested nested = MakeCopiedError(0x98003E, __FILE__, __LINE__, __func__,
                                        "System call failed with error: {}.", 4);
  for (auto _ : state) {
    try {
      throw MakeCopiedError(0x980001, __FILE__, __LINE__, __func__,
                            "Read file '{}'#{:X} failed: {{{}}}.", kPath, kHandle, nested);
    } catch (const CopiedError<std::string, uint64_t, Nested>& error) {
      benchmark::DoNotOptimize(error.line);
    }
  }
}

BENCHMARK(BM_RaiseAndCatchCopiedParameters);

// The common alternative: format eagerly into the exception's text.
struct FormattedError {
  std::string text;
};

#if defined(KESTROVA_HAVE_BOOST)
void BM_RaiseAndCatchBoostFormatEager(benchmark::State& state) {
  const Error nested_error = NestedError();
  for (auto _ : state) {
    try {
      throw FormattedError{(boost::format("Read file '%1%'#%2$X failed: {%3%}.") % kPath % kHandle %
                            nested_error.ToString())
                               .str()};
    } catch (const FormattedError& error) {
      benchmark::DoNotOptimize(error.text.size());
    }
  }
}

BENCHMARK(BM_RaiseAndCatchBoostFormatEager);
#endif

#if defined(KESTROVA_HAVE_FMT)
void BM_RaiseAndCatchFmtEager(benchmark::State& state) {
  const Error nested_error = NestedError();
  for (auto _ : state) {
    try {
      throw FormattedError{fmt::format("Read file '{}'#{:X} failed: {{{}}}.", kPath, kHandle,
                                       nested_error.ToString())};
    } catch (const FormattedError& error) {
      benchmark::DoNotOptimize(error.text.size());
    }
  }
}

BENCHMARK(BM_RaiseAndCatchFmtEager);
#endif

}  // namespace
}  // namespace Kestrova
