#pragma once

#include <string>
#include <string_view>

namespace Kestrova {

class UserDataManager;

// The one spelling of a file's plug-in path. The plug-in resolves "/d//x", "/d/./x", "/./d/x"
// and "/d/x/" to one file, so the admission table, the lock table and the name watches, which
// must see every request on a file, are keyed by this form only: "/" before each component,
// without empty and "." components ("/d/x" for all four above; "/" for the root itself). A
// ".." component is kept as it is (MakeFesfsPath refuses it before a name gets here). The empty
// name, made by the default constructor or from "", names no file. Cheap to copy and compare;
// immutable.
//
// A request's name becomes a FileName only through MakeFileName, which also joins the user's
// prefixes; commands keep what it gave them rather than rebuilding one from text. The
// constructor from a plug-in path is for paths the server made itself.
class FileName {
 public:
  FileName() = default;

  // The canonical form of the plug-in path `path`.
  explicit FileName(std::string_view path);

  // The canonical plug-in path, what the plug-in, the metadata server (MakeMdsPath) and the
  // log lines are given.
  const std::string& Path() const { return path_; }

  bool IsEmpty() const { return path_.empty(); }

  // Whether this is `folder` itself or a name below it.
  bool IsAtOrBelow(const FileName& folder) const;

  // This name, at or below `from`, with `from` replaced by `to`: where a rename of `from` to
  // `to` takes it.
  FileName Moved(const FileName& from, const FileName& to) const;

  friend bool operator==(const FileName&, const FileName&) = default;
  friend auto operator<=>(const FileName&, const FileName&) = default;

 private:
  std::string path_;
};

// The name of the client's (path, sub) for `user`: FileName(MakeFesfsPath(MakeUserPath(path,
// sub))), the one place where a request's name and the user's prefixes become a file's name.
// Throws MakeFesfsPath's 0x98005C, and 0x98005C "Path '%1%' contains a folder name ending with
// ':'" (naming the joined name, logged first at Minor) when a component other than the last ends
// with ':'. The metadata server's name of a file writes each "/" as "::", so such a name would
// read back as another file ("/x:/b" and "/x/:b" both become "x:::b"); with the rule every
// accepted name's metadata-server name reads back to it, and no two accepted names share one.
// A last component may end with ':' (":::" gives "/:"), and any component may begin with one.
// Any thread.
FileName MakeFileName(const UserDataManager& user, const std::string& path, const std::string& sub);

}  // namespace Kestrova
