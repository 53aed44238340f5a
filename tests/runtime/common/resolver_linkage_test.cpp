// The shared import-name binding in a program that links the loader: libraries
// that do not link it themselves (kernel memory, files, save data, services)
// reach its table, whose lookup has C linkage.

#include <gtest/gtest.h>

#include "runtime/common/resolver_table.h"
#include "runtime/imports.h"
#include "runtime/kernel/kmemory.h"

namespace {

TEST(ResolverLinkage, SymbolNamesComeFromTheLoaderTable) {
    ASSERT_STREQ(runtime_symbol("cQke9UuBQOk#p#J"), "sceKernelMunmap");
    EXPECT_STREQ(runtime_symbol_if_linked("cQke9UuBQOk#p#J"), "sceKernelMunmap");
    EXPECT_STREQ(runtime_symbol_or_name("cQke9UuBQOk#x#y"), "sceKernelMunmap");
    EXPECT_STREQ(runtime_symbol_or_name("zzzzzzzzzzz#a#b"), "zzzzzzzzzzz#a#b");
    EXPECT_EQ(runtime_symbol_if_linked("zzzzzzzzzzz#a#b"), nullptr);
}

TEST(ResolverLinkage, KernelMemoryAnswersBySymbolThroughTheLoaderTable) {
    // Not one of the library's canonical rows: answered by its symbol name.
    EXPECT_EQ(runtime_memory_resolve("cQke9UuBQOk#libkernel"),
              reinterpret_cast<void*>(&runtime::kmem::direct_unmap));
}

} // namespace
