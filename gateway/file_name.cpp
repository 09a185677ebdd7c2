#include "gateway/file_name.h"

#include <string>

#include "common/exception.h"
#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/severity.h"

namespace Kestrova {
namespace {

// Where MakeFileName reports a refused name: no context, since the name says it all.
const LoggingLib::Log& NameLogger() {
  static const LoggingLib::Log kLogger;
  return kLogger;
}

// Whether the metadata server's name of `name` reads back to it. That name joins the
// components with "::" and is read back by turning each "::" into "/" from the left, so a run
// of colons splits at its first two: a component that ends with ':' and has another one after
// it gives ":::" at the join, which reads back as "/:" ("..:/b" would even come back with a
// parent component). A canonical path has no empty component and no "::" (MakeFesfsPath turned
// every one into "/"), so this is the only way to break the round trip.
bool ReadsBackFromMdsName(const FileName& name) {
  return name.Path().find(":/") == std::string::npos;
}

}  // namespace

FileName::FileName(std::string_view path) {
  if (path.empty()) {
    return;
  }
  path_.reserve(path.size() + 1);
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      path_.push_back('/');
      path_.append(component);
    }
    start = end + 1;
  }
  if (path_.empty()) {
    path_.push_back('/');
  }
}

bool FileName::IsAtOrBelow(const FileName& folder) const {
  if (path_.empty() || folder.path_.empty()) {
    return false;
  }
  if (folder.path_.size() == 1) {
    // The root holds every name.
    return true;
  }
  return path_.starts_with(folder.path_) &&
         (path_.size() == folder.path_.size() || path_[folder.path_.size()] == '/');
}

FileName FileName::Moved(const FileName& from, const FileName& to) const {
  // What follows `from` in this name: "" for `from` itself, else "/" and the rest.
  const std::string_view rest = from.path_.size() == 1
                                    ? std::string_view(path_).substr(path_.size() == 1 ? 1 : 0)
                                    : std::string_view(path_).substr(from.path_.size());
  FileName moved;
  if (to.path_.size() == 1 && !rest.empty()) {
    moved.path_ = rest;
  } else {
    moved.path_ = to.path_;
    moved.path_.append(rest);
  }
  return moved;
}

FileName MakeFileName(const UserDataManager& user, const std::string& path,
                      const std::string& sub) {
  const std::string joined = user.MakeUserPath(path, sub);
  FileName name(MakeFesfsPath(joined));
  if (!ReadsBackFromMdsName(name)) {
    const ErrorT<0x98005C> error(__LINE__, KESTROVA_SOURCE_TEXT, KESTROVA_FUNCTION_TEXT,
                                 KESTROVA_TEXT("Path '%1%' contains a folder name ending with ':'"),
                                 joined);
    KESTROVA_LOG(NameLogger(), LoggingLib::kMinor, "%1%.", static_cast<const Error&>(error));
    throw error;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference): as logged
  }
  return name;
}

}  // namespace Kestrova
