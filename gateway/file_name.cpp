#include "gateway/file_name.h"

#include "gateway/front_end_server.h"
#include "gateway/user_data_manager.h"

namespace Kestrova {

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
  return FileName(MakeFesfsPath(user.MakeUserPath(path, sub)));
}

}  // namespace Kestrova
