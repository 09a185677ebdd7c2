/*
 * Checks the static pointer that Module<T> publishes for T: null before construction, the address
 * of the whole object while it lives, and null again after destruction or a throwing constructor.
 */
#include "common/module.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/xmlloader.h"

namespace Kestrova {
namespace {

// The string gives this base a size, so the Module base behind it starts at another address than
// the whole object.
struct ExecutorPart {
  virtual ~ExecutorPart() = default;
  std::string executor_state = "first base";
};

// Module<T> is not the first base, so the published pointer must be adjusted to the whole.
class SecondBaseModule : public ExecutorPart, public Module<SecondBaseModule> {
 public:
  std::string own = "member";
};

class ThrowingModule : public Module<ThrowingModule> {
 public:
  ThrowingModule() { KESTROVA_THROW(0x980001, "constructor fails"); }
};

TEST(ModuleTest, InstancePointsToTheWholeModuleWhileItExists) {
  EXPECT_EQ(Module<SecondBaseModule>::instance.load(), nullptr);
  {
    const auto module = std::make_unique<SecondBaseModule>();
    EXPECT_EQ(Module<SecondBaseModule>::instance.load(), module.get());
    EXPECT_EQ(Module<SecondBaseModule>::instance.load()->executor_state, "first base");
    const Xml::Section section("FrontEndServer", nullptr);
    module->Reconfigure(section);
    module->LoadConfiguration(section);
    EXPECT_EQ(module->own, "member");
  }
  EXPECT_EQ(Module<SecondBaseModule>::instance.load(), nullptr);
}

// A throw from the constructor body destroys the finished Module base but skips ~ThrowingModule,
// so clearing the pointer cannot depend on the derived destructor.
TEST(ModuleTest, AThrowingConstructorLeavesTheInstanceNull) {
  const Error error = InvokeCatchingError([] { ThrowingModule module; });
  EXPECT_EQ(error.GetCode(), 0x980001U);
  EXPECT_EQ(Module<ThrowingModule>::instance.load(), nullptr);
}

}  // namespace
}  // namespace Kestrova
