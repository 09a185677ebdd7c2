#include "xml/load_file.h"

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "common/file_lx.h"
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
      // End tags are not matched against the open element, so a run of mismatched ones can
      // make the tree deeper than the parser ever descended. Releasing a tree frees one level
      // per call, so its depth is bounded like the parser's nesting.
      if (depth_ >= kMaxNestingDepth) {
        KESTROVA_THROW(0x98001C, "Bad XML.");
      }
      auto child = std::make_shared<Section>(name, current_);
      current_->AddChild(child);
      current_ = std::move(child);
      ++depth_;
      return;
    }
    // Before the root: elements of other names are looked through, not kept. After the root
    // has closed: nothing more is kept.
    if (!root_ && name == root_name_) {
      root_ = std::make_shared<Section>(name, nullptr);
      current_ = root_;
      depth_ = 1;
    }
  }

  void EndElement(const std::string& name) override {
    if (current_ && current_->GetName() == name) {
      current_ = current_->GetParent();
      --depth_;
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
  // The level of current_ in the tree, the root being 1; 0 while no element is open.
  std::size_t depth_ = 0;
};

// Releases the shared lock however the read and parse end.
class SharedLock {
 public:
  explicit SharedLock(File& file) : file_(file) { file_.LockShared(); }

  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  // Closing the file would drop the lock too; unlocking first keeps the window short, and a
  // failure here changes nothing for the reader.
  ~SharedLock() {
    try {
      file_.Unlock();
    } catch (const Error&) {  // NOLINT(bugprone-empty-catch)
    }
  }

 private:
  File& file_;
};

}  // namespace

std::shared_ptr<Section> LoadBuffer(std::string_view buffer, const std::string& root_name) {
  ParserHandler handler(root_name);
  Parse(buffer, handler);
  return handler.TakeRoot();
}

std::shared_ptr<Section> LoadFile(const std::string& path, const std::string& root_name) {
  LinuxFile file(path, O_RDONLY);
  const SharedLock lock(file);
  const uint64_t size = file.GetSize();
  // The two zero bytes after the document mark its end for the scanner.
  std::vector<char> buffer(size + 2, '\0');
  // One read of exactly the size: a shorter one means the file changed under us.
  file.Read(0, MutableBuffer(buffer.data(), size));
  return LoadBuffer(std::string_view(buffer.data(), buffer.size()), root_name);
}

}  // namespace Kestrova::Xml
