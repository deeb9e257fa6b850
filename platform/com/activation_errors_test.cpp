// What a failed activation says when the registry store is the cause: the
// store's file and what to do about it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/com/activation.h"
#include "platform/registry.h"
#include "platform/winerror.h"
#include "tests/support/tempdir.h"

namespace {

TEST(ActivationErrorTextTest, NamesTheStoreFileAndTheFix) {
    testsupport::TempDir dir("activation-errors");
    ASSERT_TRUE(dir.ok());
    const std::string store = dir.path() + "/registry";
    struct Case {
        const char* what;
        const char* content;  // of the store file; null: no file
        const char* fix;
    } cases[] = {
        {"nothing registered", nullptr, "zelsv register LIB"},
        {"damaged store", "this is not a registry store\n", "move it away and register the library again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(store.c_str());
        if (c.content) std::ofstream(store) << c.content;
        RegistrySetFile(store);
        CLSID clsid{};
        EXPECT_TRUE(FAILED(CLSIDFromProgID(u"ZelSv2.NotThere", &clsid)));
        const std::string text = CoGetActivationErrorText();
        EXPECT_NE(text.find("registry store " + store), std::string::npos) << text;
        EXPECT_NE(text.find(c.fix), std::string::npos) << text;
    }
    RegistrySetFile("");
}

}  // namespace
