// Compute kernels as a compiler shapes them (LLVM's AMDGPU back end, compiled from IR at build
// time): EXEC-masked regions without skip branches, divergent loops, LDS reductions and scans
// with and without barriers. Each runs through the recompiler and on lavapipe, whose subgroups
// of 8 split a console wave, and every output word must equal what NumPy computes from the
// kernel's meaning. Shapes the recompiler cannot run safely must be refused instead.

#include <string>

#include <gtest/gtest.h>

#include "llc_kernels.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "tests/gpu/quillon/shader_recompiler/gcn_kernel_rig.h"

namespace {

using Kv8Test::GcnKernel;
namespace Llc = Kv8Test::Llc;

constexpr u64 kOut = 0x100000;
constexpr u64 kIn = 0x200000;

/// The kernels' arguments: out descriptor in s[2:5], in descriptor in s[6:9], n in s10, then
/// the workgroup id in s11.
constexpr u32 kUserSgprs = 11;

const Llc::Kernel& Find(std::string_view name) {
    for (const Llc::Kernel& kernel : Llc::kKernels) {
        if (kernel.name == name) {
            return kernel;
        }
    }
    ADD_FAILURE() << "no kernel " << name;
    return Llc::kKernels[0];
}

std::unique_ptr<GcnKernel> Prepare(const Llc::Kernel& kernel) {
    auto k = std::make_unique<GcnKernel>(kUserSgprs, kernel.invocations);
    k->runtime.hw.cs_info.shared_memory_size = kernel.lds_bytes;
    const u32 words = kernel.invocations * kernel.groups;
    k->BindBuffer(2, kOut, std::vector<u32>(words, 0xDEADBEEFu));
    k->BindBuffer(6, kIn, std::vector<u32>(kernel.input, kernel.input + words));
    k->user_data[10] = kernel.n;
    return k;
}

class LlcKernel : public testing::TestWithParam<const char*> {};

TEST_P(LlcKernel, ComputesWhatNumPyComputes) {
    const Llc::Kernel& kernel = Find(GetParam());
    ASSERT_NE(kernel.expected_words, 0u) << "a refused kernel";
    const auto k = Prepare(kernel);
    ASSERT_TRUE(k->BuildCode({kernel.code, kernel.code_words}));
    ASSERT_TRUE(k->Run(kernel.groups));
    const std::vector<u32>& out = k->memory[kOut];
    ASSERT_EQ(out.size(), kernel.expected_words);
    u32 wrong = 0;
    for (u32 i = 0; i < kernel.expected_words; ++i) {
        if (out[i] != kernel.expected[i] && ++wrong <= 8) {
            ADD_FAILURE() << "group " << i / kernel.invocations << " invocation "
                          << i % kernel.invocations << ": " << out[i] << " instead of "
                          << kernel.expected[i];
        }
    }
    EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kernels, LlcKernel,
                         testing::Values("if_then", "if_then_else", "divergent_loop",
                                         "lds_reduce_wave", "lds_reduce_barrier", "prefix_sum_64",
                                         "prefix_sum_128", "lds_branch_update", "atomic_uniform"));

/// The kernel's translation must be refused with a reason that contains `reason`.
void ExpectRefused(std::string_view name, std::string_view reason) {
    const Llc::Kernel& kernel = Find(name);
    const auto k = Prepare(kernel);
    try {
        (void)k->BuildCode({kernel.code, kernel.code_words});
        ADD_FAILURE() << name << " was translated";
    } catch (const Shader::Optimization::ShaderRefused& refused) {
        EXPECT_NE(std::string_view{refused.what()}.find(reason), std::string_view::npos)
            << refused.what();
    }
}

/// LDS written and read in a loop that lanes leave at different times: no barrier can separate
/// the iterations of a console wave split over host subgroups, so the shader is refused (the
/// pipeline cache logs the reason as an error) rather than left to race.
TEST(LlcKernelRefusal, LdsExchangeInADivergentLoopIsRefused) {
    ExpectRefused("lds_divergent_loop", "written and read in a divergent loop");
}

/// The compiler's aggregation of an atomic inside a branch counts the branch's lanes: a console
/// wave's mask that cannot be formed there, so the shader is refused.
TEST(LlcKernelRefusal, LaneMaskCountedInABranchIsRefused) {
    ExpectRefused("atomic_divergent", "used across the lanes of a console wave");
}

/// The unrolled tail of a reduction that relies on one wave's lanes moving together: inside the
/// branch each lane reads what other lanes stored, which no barrier can order there.
TEST(LlcKernelRefusal, LdsReadOfOtherLanesInABranchIsRefused) {
    ExpectRefused("lds_wave_tail", "read at another address in divergent control flow");
}

} // namespace
