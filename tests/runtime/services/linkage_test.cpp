// The service libraries linked with the import resolution of the start-up
// code: canonical names reach the resolvers, which map them to symbol names
// through the import-name table.

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/host.h"
#include "runtime/imports.h"
#include "runtime/libc.h"
#include "runtime/services/content.h"
#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace {

using namespace Kv8Services;

TEST(ServicesLinkage, SymbolNamesComeFromTheImportNameTable) {
    ASSERT_STREQ(runtime_symbol("g8cM39EUZ6o#M#N"), "sceSysmoduleLoadModule");
    EXPECT_STREQ(SymbolOf("g8cM39EUZ6o#M#N"), "sceSysmoduleLoadModule");
    EXPECT_STREQ(SymbolOf("Zxa0VhQVTsk#p#J"), "sceKernelWaitSema");
    EXPECT_STREQ(SymbolOf("zzzzzzzzzzz#a#b"), "zzzzzzzzzzz#a#b");
    EXPECT_STREQ(SymbolOf("sceNetInit"), "sceNetInit");
}

// Start-up hands its restart down (the services never call up into it); until then the
// services restart through the command themselves, as runtime_restart does.
TEST(ServicesLinkage, LoadExecRestartsThroughTheStartUpCode) {
    EXPECT_EQ(reinterpret_cast<void*>(CurrentRestart()),
              reinterpret_cast<void*>(&RestartThroughCommand));
    SetRestart(&runtime_restart);
    EXPECT_EQ(reinterpret_cast<void*>(CurrentRestart()), reinterpret_cast<void*>(&runtime_restart));
    SetRestart(nullptr);
}

TEST(ServicesLinkage, ResolverOrderServesTheServiceLibraries) {
    runtime_start(1);
    const RuntimeResolver table[] = {
        {"runtime_content_resolve", &runtime_content_resolve},
        {"runtime_offline_resolve", &runtime_offline_resolve},
        {"runtime_services_resolve", &runtime_services_resolve},
    };
    auto resolve = [&](const char* name) {
        return runtime_resolve_using(name, 0, table, 3,
                                     [](const char*) -> void* { return nullptr; });
    };
    EXPECT_EQ(resolve("g8cM39EUZ6o#M#N"), reinterpret_cast<void*>(&Kv8Content::LoadModule));
    EXPECT_EQ(resolve("xnd8BJzAxmk#c#d"), reinterpret_cast<void*>(&Kv8Content::GetAddcontInfoList));
    // The DiscMap query by NID, under any library suffix.
    EXPECT_NE(resolve("ioKMruft1ek#x#y"), nullptr);
    // Names the table knows but no service library serves.
    EXPECT_EQ(resolve("Zxa0VhQVTsk#p#J"), nullptr);
    // Names absent from the table are compared as given.
    EXPECT_EQ(resolve("sceUserServiceGetInitialUser"),
              reinterpret_cast<void*>(&UserServiceGetInitialUser));
    EXPECT_EQ(resolve("sceVideoRecordingOpen"), reinterpret_cast<void*>(&ReturnZero));
}

} // namespace
