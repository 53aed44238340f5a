#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"
#include "gpu/shim/vtgpu/vtgpu.h"
#include "gpu/shim/vtgpu/vtgpu_bridge.h"

namespace {

TEST(VtgpuBridge, RefreshRateRounding) {
    struct Case {
        float hz;
        std::uint32_t want;
    } cases[] = {{59.94f, 60}, {143.9f, 144}, {0.0f, 60},   {-1.0f, 60},
                 {30.0f, 60},  {75.4f, 75},   {240.0f, 240}};
    for (const auto& c : cases) {
        EXPECT_EQ(VtRoundRefreshHz(c.hz), c.want) << c.hz;
    }
}

TEST(VtgpuBridge, KernelRegistrationFillsTheSymbolTableFirstWins) {
    const std::uint32_t before = vtgpu_symbol_count();
    vtgpu_register_kernel();
    const std::uint32_t after = vtgpu_symbol_count();
    // The event queue; the movie player and video decoder; network and network control;
    // HTTP, HTTP/2 and the two SSL libraries; NP authorisation and the NP manager; NP common,
    // party, partner, score and title storage; matchmaking, signaling and the two web-API
    // libraries.
    EXPECT_EQ(after, before + 17u + 38u + 219u + 98u + 115u + 55u + 208u + 56u + 15u + 58u + 55u +
                         32u + 4u + 62u + 186u + 58u + 24u + 112u + 42u);
    // Every registered export resolves by NID alone, whatever suffix the import carries.
    const auto* first = &Core::Loader::g_symbols.Symbols().at(before);
    const std::string with_suffix = first->nid + "#p#J";
    EXPECT_EQ(vtgpu_resolve(with_suffix.c_str()), reinterpret_cast<void*>(first->address));
    // A later registration of the same NID does not replace the first.
    static int other = 0;
    Core::Loader::g_symbols.AddSymbol(first->nid, "libOther", "libOther", 0, &other);
    EXPECT_EQ(vtgpu_resolve(first->nid.c_str()), reinterpret_cast<void*>(first->address));
    EXPECT_EQ(vtgpu_resolve("doesNotExist#p#J"), nullptr);
}

} // namespace
