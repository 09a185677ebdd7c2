#include "xml/load_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"

namespace Kestrova::Xml {
namespace {

// A scratch directory of its own per test, removed afterwards.
class LoadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "load_file_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }

  void TearDown() override {
    for (const std::string& path : written_) {
      unlink(path.c_str());
    }
    rmdir(directory_.c_str());
  }

  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = directory_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    written_.push_back(path);
    return path;
  }

  // True when nobody holds a lock on the file: an exclusive non-blocking lock is granted.
  static bool IsUnlocked(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY);
    EXPECT_GE(descriptor, 0);
    const bool free = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    close(descriptor);
    return free;
  }

  // True when some process waits for a flock on the file: /proc/locks lists blocked requests
  // with "->" before the lock kind and ends the device field with ":<inode>".
  static bool IsWaitedFor(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static std::string Message(const Error& error) {
    return Trace::Render(error.GetMessage(), error.GetParams());
  }

  std::string directory_;
  std::vector<std::string> written_;
};

TEST_F(LoadFileTest, ReadsTheTreeAndReleasesTheLock) {
  const std::string path =
      Write("good.xml",
            "<KestrovaSystemConfiguration><FrontEndServer><MaxFiles>9</MaxFiles>"
            "</FrontEndServer></KestrovaSystemConfiguration>");
  const std::shared_ptr<Section> root = LoadFile(path, kRootSectionName);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ((*(*root)["FrontEndServer"])["MaxFiles"]->GetText(), "9");
  EXPECT_TRUE(IsUnlocked(path));
  EXPECT_EQ(LoadFile(path, "Other"), nullptr);
}

TEST_F(LoadFileTest, BadDocumentsFailAndReleaseTheLock) {
  struct Row {
    const char* name;
    const char* contents;
  };

  const Row rows[] = {
      {"empty file", ""},
      {"broken element", "<KestrovaSystemConfiguration><a></KestrovaSystemConfiguration>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Write(std::string(row.name) + ".xml", row.contents);
    const Error error = InvokeCatchingError([&] { LoadFile(path, kRootSectionName); });
    EXPECT_EQ(error.GetCode(), 0x98001Cu);
    EXPECT_EQ(Message(error), "Bad XML.");
    EXPECT_TRUE(IsUnlocked(path));
  }
}

TEST_F(LoadFileTest, AnotherReadersSharedLockDoesNotBlock) {
  // Another reader's shared lock does not keep LoadFile out.
  const std::string path = Write("shared.xml", "<r>1</r>");
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);
  EXPECT_NE(LoadFile(path, "r"), nullptr);
  close(reader);
}

TEST_F(LoadFileTest, WaitsForAWriterHoldingTheExclusiveLock) {
  // The writer truncates and rewrites the file under its lock; a reader that did not wait
  // for the lock would see the half-written document and fail.
  const std::string path = Write("rewritten.xml", "<r>old</r>");
  const int writer = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  const std::string half = "<r><a>new";
  ASSERT_EQ(write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));

  std::promise<std::string> loaded;
  std::thread reader([&] {
    const Error error = InvokeCatchingError([&] {
      const std::shared_ptr<Section> root = LoadFile(path, "r");
      loaded.set_value(root ? (*root)["a"]->GetText() : "<none>");
    });
    if (error) {
      loaded.set_value(Message(error));
    }
  });
  // Finish the document only once the reader is queued behind the lock (or has wrongly
  // finished without it), so that a reader that skips the lock is caught every time.
  std::future<std::string> result = loaded.get_future();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!IsWaitedFor(path) &&
         result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const std::string rest = "</a></r>";
  EXPECT_EQ(write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  flock(writer, LOCK_UN);
  close(writer);
  reader.join();
  EXPECT_EQ(result.get(), "new");
}

TEST_F(LoadFileTest, MissingFileNamesItsPath) {
  const std::string path = directory_ + "/missing.xml";
  const Error error = InvokeCatchingError([&] { LoadFile(path, kRootSectionName); });
  EXPECT_EQ(error.GetCode(), 0x980001u);
  const std::string message = Message(error);
  EXPECT_NE(message.find("Error on open file '" + path + "' with flags 0x0: {"), std::string::npos)
      << message;
}

TEST_F(LoadFileTest, DirectoryFailsToReadInsteadOfParsing) {
  const Error error = InvokeCatchingError([&] { LoadFile(directory_, kRootSectionName); });
  EXPECT_EQ(error.GetCode(), 0x980001u);
  EXPECT_NE(Message(error).find("System call failed with error: "), std::string::npos);
}

}  // namespace
}  // namespace Kestrova::Xml
