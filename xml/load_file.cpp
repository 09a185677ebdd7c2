#include "xml/load_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/exception.h"
#include "xml/sax_parser.h"

namespace Kestrova::Xml {
namespace {

// Builds the tree of sections from the parser's events.
class ParserHandler final : public sax_handler {
 public:
  explicit ParserHandler(const std::string& root_name) : root_name_(root_name) {}

  void StartDocument() override {}

  void EndDocument() override {}

  void StartElement(const std::string& name) override {
    if (current_) {
      auto child = std::make_shared<Section>(name, current_);
      current_->AddChild(child);
      current_ = std::move(child);
      return;
    }
    // Before the root: elements of other names are looked through, not kept. After the root
    // has closed: nothing more is kept.
    if (!root_ && name == root_name_) {
      root_ = std::make_shared<Section>(name, nullptr);
      current_ = root_;
    }
  }

  void EndElement(const std::string& name) override {
    if (current_ && current_->GetName() == name) {
      current_ = current_->GetParent();
    }
  }

  void Attribute(const std::string& /*name*/, const std::string& /*value*/) override {}

  void Characters(const std::string& text) override {
    if (current_ && !text.empty()) {
      current_->AppendText(text);
    }
  }

  std::shared_ptr<Section> TakeRoot() { return std::move(root_); }

 private:
  const std::string& root_name_;
  std::shared_ptr<Section> root_;
  std::shared_ptr<Section> current_;
};

// The configuration file, open read-only; closed on destruction.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : descriptor_(::open(path.c_str(), kFlags)) {
    if (descriptor_ < 0) {
      const int number = errno;
      KESTROVA_THROW(0x980001, "Error on open file '%1%' with flags 0x%x2%: {%3%}", path, kFlags,
                     KESTROVA_POSIX_ERROR(number));
    }
  }

  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  ~ReadOnlyFile() { ::close(descriptor_); }

  void LockShared() {
    if (::flock(descriptor_, LOCK_SH) != 0) {
      KESTROVA_THROW_API_FAIL(0x980001, errno);
    }
  }

  // Unlocking cannot usefully fail on an open descriptor, and closing drops the lock anyway.
  void Unlock() noexcept { ::flock(descriptor_, LOCK_UN); }

  uint64_t GetSize() const {
    struct stat status {};

    if (::fstat(descriptor_, &status) != 0) {
      KESTROVA_THROW_API_FAIL(0x980001, errno);
    }
    return static_cast<uint64_t>(status.st_size);
  }

  // Exactly `size` bytes from offset 0, in one read: a shorter read means the file changed
  // under us (or is not a regular file), which is reported rather than parsed.
  void Read(char* data, uint64_t size) const {
    const ssize_t done = ::pread(descriptor_, data, size, 0);
    if (done < 0) {
      KESTROVA_THROW_API_FAIL(0x980001, errno);
    }
    if (static_cast<uint64_t>(done) != size) {
      KESTROVA_THROW(0x980001, "Read %1% bytes from offset %2% return truncated read %3% bytes.",
                     size, uint64_t{0}, static_cast<uint64_t>(done));
    }
  }

 private:
  static constexpr int kFlags = O_RDONLY;

  int descriptor_;
};

// Releases the shared lock however the read and parse end.
class SharedLock {
 public:
  explicit SharedLock(ReadOnlyFile& file) : file_(file) { file_.LockShared(); }

  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  ~SharedLock() { file_.Unlock(); }

 private:
  ReadOnlyFile& file_;
};

}  // namespace

std::shared_ptr<Section> LoadBuffer(std::string_view buffer, const std::string& root_name) {
  ParserHandler handler(root_name);
  Parse(buffer, handler);
  return handler.TakeRoot();
}

std::shared_ptr<Section> LoadFile(const std::string& path, const std::string& root_name) {
  ReadOnlyFile file(path);
  const SharedLock lock(file);
  const uint64_t size = file.GetSize();
  // The two zero bytes after the document mark its end for the scanner.
  std::vector<char> buffer(size + 2, '\0');
  file.Read(buffer.data(), size);
  return LoadBuffer(std::string_view(buffer.data(), buffer.size()), root_name);
}

std::shared_ptr<Section> LoadConfigurationRoot(const std::string& path) {
  std::shared_ptr<Section> root = LoadFile(path, kRootSectionName);
  if (!root) {
    KESTROVA_THROW(0x980019, "Can't load configuration file '%1%'.", path);
  }
  return root;
}

}  // namespace Kestrova::Xml
