// The engine library exports its factory functions and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/TestSupport.h"

namespace {

TEST(Exports, OnlyFactoryFunctionsAreVisible) {
  ASSERT_TRUE(testsupport::HaveProgram("nm"));
  int code = -1;
  std::string out = testsupport::RunCommand({"nm", "-D", "--defined-only", STREAMCORE_PATH}, &code);
  ASSERT_EQ(code, 0);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "addr T name": only code and data symbols count; a factory name starts with Create or Load.
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    if (type != "T" && type != "D" && type != "B" && type != "W") continue;
    if (name == "_init" || name == "_fini") continue;
    bool factory = name.rfind("Create", 0) == 0 || name.rfind("Load", 0) == 0 ||
                   name.find("CreateFilter") != std::string::npos;
    EXPECT_TRUE(factory) << "unexpected export: " << name;
  }
}

}  // namespace
