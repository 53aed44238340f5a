#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "runtime/input/camera.h"
#include "runtime/input/pad.h"
#include "runtime/input/sources.h"
#include "tests/runtime/input/fake_devices.h"

// Runs guest code at kv8_site with every general register loaded from kv8_regs_in
// (rax rbx rcx rdx rsi rdi rbp r8..r15) and stores them afterwards in kv8_regs_out.
extern "C" {
std::uint64_t kv8_regs_in[15];
std::uint64_t kv8_regs_out[15];
void* kv8_site;
void kv8_run_site();
}
asm(R"(
    .text
    .globl kv8_run_site
kv8_run_site:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    sub $8, %rsp
    mov kv8_regs_in+0(%rip), %rax
    mov kv8_regs_in+8(%rip), %rbx
    mov kv8_regs_in+16(%rip), %rcx
    mov kv8_regs_in+24(%rip), %rdx
    mov kv8_regs_in+32(%rip), %rsi
    mov kv8_regs_in+40(%rip), %rdi
    mov kv8_regs_in+48(%rip), %rbp
    mov kv8_regs_in+56(%rip), %r8
    mov kv8_regs_in+64(%rip), %r9
    mov kv8_regs_in+72(%rip), %r10
    mov kv8_regs_in+80(%rip), %r11
    mov kv8_regs_in+88(%rip), %r12
    mov kv8_regs_in+96(%rip), %r13
    mov kv8_regs_in+104(%rip), %r14
    mov kv8_regs_in+112(%rip), %r15
    call *kv8_site(%rip)
    mov %rax, kv8_regs_out+0(%rip)
    mov %rbx, kv8_regs_out+8(%rip)
    mov %rcx, kv8_regs_out+16(%rip)
    mov %rdx, kv8_regs_out+24(%rip)
    mov %rsi, kv8_regs_out+32(%rip)
    mov %rdi, kv8_regs_out+40(%rip)
    mov %rbp, kv8_regs_out+48(%rip)
    mov %r8, kv8_regs_out+56(%rip)
    mov %r9, kv8_regs_out+64(%rip)
    mov %r10, kv8_regs_out+72(%rip)
    mov %r11, kv8_regs_out+80(%rip)
    mov %r12, kv8_regs_out+88(%rip)
    mov %r13, kv8_regs_out+96(%rip)
    mov %r14, kv8_regs_out+104(%rip)
    mov %r15, kv8_regs_out+112(%rip)
    add $8, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
)");

namespace {

using namespace runtime::input;
using kv8test::g_fake_now_us;

TEST(CameraCurves, Table) {
    struct Case {
        float v, follow, aim;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},
        {36.0f, 0.5f, std::sqrt(36.0f / 45.0f)},
        {-36.0f, -0.5f, -std::sqrt(36.0f / 45.0f)},
        {45.0f, 9.0f / 204.0f * 0.4f + 0.5f, 1.0f},
        {-99.0f, -(63.0f / 204.0f * 0.4f + 0.5f), -2.0f},
        {300.0f, 0.9f, 309.0f / 54.0f},
        {9.0f, 0.25f, std::sqrt(0.2f)},
        {240.0f, 0.9f, 249.0f / 54.0f}, // 0.9 cap reached at 240
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(FollowStick(c.v), c.follow, 1e-5) << c.v;
        EXPECT_NEAR(AimStick(c.v), c.aim, 1e-5) << c.v;
    }
}

class Camera : public testing::Test {
protected:
    void SetUp() override {
        SetClockForTest(&kv8test::FakeNow);
        g_fake_now_us = 2000000;
        ResetCameraForTest();
        object_.assign(41000, 0);
        SetForward(0.0f, -1.0f); // heading 0
    }
    void TearDown() override {
        ResetCameraForTest();
        SetClockForTest(nullptr);
    }
    void SetForward(float x, float z, std::size_t at = 4880) {
        const float v[3] = {x, 0.0f, z};
        std::memcpy(object_.data() + at, v, sizeof(v));
    }
    float Heading(std::size_t at = 4880) const {
        float v[3];
        std::memcpy(v, object_.data() + at, sizeof(v));
        return std::atan2(-v[0], -v[2]) * 57.29578f;
    }
    float Float(std::size_t at) const {
        float f;
        std::memcpy(&f, object_.data() + at, 4);
        return f;
    }
    void Follow() {
        FollowCamera(object_.data(), 4880, 4796, 61.0f);
    }
    std::vector<std::uint8_t> object_;
};

TEST_F(Camera, FollowTurnsDirectlyFromMouse) {
    Follow(); // first call: nothing pending, no motion
    EXPECT_NEAR(Heading(), 0.0f, 1e-4);
    EXPECT_EQ(CameraStateForTest().camera_hook_us, g_fake_now_us);
    g_fake_now_us += 16000;
    CameraSetMouse(1.0f, false);
    CameraAddMotion(25.0f, 10.0f); // turn = 0.08 * 25 = 2 degrees
    std::memcpy(object_.data() + 4796, "\0\0\0\0", 4);
    Follow();
    EXPECT_NEAR(Heading(), -2.0f, 1e-3); // the game's heading runs against the rotation
    EXPECT_NEAR(Float(4796), 0.08f / 61.0f * 10.0f, 1e-6); // pitch
    EXPECT_FLOAT_EQ(CameraStateForTest().follow_push, 0.3f);
    EXPECT_FLOAT_EQ(CameraStateForTest().dx0, 0.0f); // taken
    EXPECT_NEAR(CameraStateForTest().follow_target, -2.0f, 1e-4);

    // With L2 held nothing in the camera changes.
    g_fake_now_us += 16000;
    CameraSetAimHeld(true);
    CameraAddMotion(100.0f, 100.0f);
    const std::vector<std::uint8_t> before = object_;
    Follow();
    EXPECT_EQ(object_, before);
    CameraSetAimHeld(false);
}

TEST_F(Camera, HeldTargetIsPulledToNinetyDegrees) {
    Follow();
    g_fake_now_us += 16000;
    CameraAddMotion(1.0f, 0.0f); // a small turn holds the target
    Follow();
    const float target = CameraStateForTest().follow_target;
    // The game swings the camera 120 degrees past the target within 150 ms.
    g_fake_now_us += 50000;
    const float heading = target + 120.0f;
    SetForward(-std::sin(heading / 57.29578f), -std::cos(heading / 57.29578f));
    Follow();
    EXPECT_NEAR(CameraStateForTest().follow_target, heading - 90.0f, 1e-3);
}

TEST_F(Camera, PadReadFeedsHooksAndFollowPush) {
    kv8test::FakeDevices dev;
    SetDevicesForTest(&dev);
    ResetPadForTest();
    ResetScriptForTest();
    testing::internal::CaptureStdout();
    scePadInit();
    scePadOpen(1, 0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    dev.captured = true;
    PadState s{};
    // No hook ever ran: the accumulators stay empty and mouse look drives the stick.
    scePadReadState(1, &s);
    g_fake_now_us += 16000;
    dev.dx = 30.0f;
    scePadReadState(1, &s);
    EXPECT_GT(s.right_x, 128);
    EXPECT_EQ(CameraStateForTest().camera_hook_us, 0u);
    EXPECT_FLOAT_EQ(CameraStateForTest().dx0, 0.0f);

    // A follow-camera hook is active: the motion goes to the accumulators, right stick X
    // gets no mouse look, and the follow push steers it instead.
    Follow();
    g_fake_now_us += 16000;
    CameraAddMotion(25.0f, 0.0f);
    Follow(); // push 0.3
    g_fake_now_us += 16000;
    dev.dx = 12.0f;
    scePadReadState(1, &s);
    EXPECT_FLOAT_EQ(CameraStateForTest().dx0, 12.0f);
    EXPECT_FLOAT_EQ(CameraStateForTest().dx1, 37.0f); // the joypad hook never took its share
    EXPECT_EQ(s.right_x, static_cast<int>(0.3f * 127.5f + 128.0f));
    // 150 ms later the hook is no longer active: plain mouse look again.
    g_fake_now_us += 150000;
    dev.dx = 0.0f;
    scePadReadState(1, &s);
    EXPECT_FLOAT_EQ(CameraStateForTest().dx0, 0.0f);
    ResetPadForTest();
    SetDevicesForTest(nullptr);
}

// The hook table installed into an image that carries every row's expected bytes; each
// site is then run as guest code and must reach its host function with all registers
// as the guest code left them.
TEST_F(Camera, HookThunksReachedWithRegistersIntact) {
    std::size_t count = 0;
    const GuestHook* hooks = runtime_guest_callbacks(&count);
    ASSERT_EQ(count, 6u);
    const std::uint64_t size = 0x340000;
    auto* image = static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(image, MAP_FAILED);
    std::memset(image, 0xCC, size);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(image + hooks[i].offset, hooks[i].expected, hooks[i].expected_count);
    }
    const BootSegment segments[] = {{0, size, 5}};
    testing::internal::CaptureStdout();
    const std::size_t installed = runtime_hooks_apply(image, size, 4096, segments, 1, hooks, count);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(installed, 6u) << out;
    EXPECT_NE(out.find("Callbacks: VX1 follow camera (mouse) at 0xaecf0\n"), std::string::npos);
    EXPECT_NE(out.find("Callbacks: VX2 camera focus NaN reset at 0x33ba13 (patch)\n"),
              std::string::npos);
    // What follows the displaced instructions: undo the entry's pushes and return.
    const std::uint8_t epilogue[] = {0x41, 0x5F, 0x5D, 0xC3}; // pop r15; pop rbp; ret
    for (std::size_t i : {0u, 1u, 3u, 4u}) {
        std::memcpy(image + hooks[i].offset + hooks[i].displaced_count, epilogue, 4);
    }
    image[hooks[2].offset + 5] = 0xC3;
    image[hooks[5].offset + 56] = 0xC3;

    std::vector<std::uint8_t> joypad(64, 0);
    auto run = [&](std::size_t row, std::uint64_t rdi, std::uint64_t r14, std::uint64_t rbx) {
        for (int r = 0; r < 15; ++r) {
            kv8_regs_in[r] = 0x0101010101010101ull * static_cast<std::uint64_t>(r + 1);
        }
        kv8_regs_in[5] = rdi;
        kv8_regs_in[13] = r14;
        kv8_regs_in[1] = rbx;
        kv8_site = image + hooks[row].offset;
        kv8_run_site();
        for (int r = 0; r < 15; ++r) {
            std::uint64_t expected = kv8_regs_in[r];
            if (row == 2 && r == 0) {
                expected = rdi; // the displaced mov rax, rdi ran
            }
            EXPECT_EQ(kv8_regs_out[r], expected) << "row " << row << " register " << r;
        }
    };
    const auto object = reinterpret_cast<std::uint64_t>(object_.data());
    for (std::size_t row : {0u, 3u, 4u}) {
        ResetCameraForTest();
        g_fake_now_us += 1000;
        run(row, object, 0, 0);
        EXPECT_EQ(CameraStateForTest().camera_hook_us, g_fake_now_us) << row;
    }
    const auto pad = reinterpret_cast<std::uint64_t>(joypad.data());
    run(1, pad, 0, 0);
    EXPECT_EQ(CameraStateForTest().joypad_state, pad);
    // The sticks hook acts only for the recorded joypad (r14 = state + 98).
    g_fake_now_us += 200000;
    run(2, 0, pad + 97, 0);
    EXPECT_EQ(CameraStateForTest().sticks_hook_us, 0u);
    CameraAddMotion(10.0f, 0.0f);
    run(2, 0, pad + 98, 0);
    EXPECT_EQ(CameraStateForTest().sticks_hook_us, g_fake_now_us);
    float x = 0.0f;
    std::memcpy(&x, joypad.data() + 8, 4);
    EXPECT_NEAR(x, FollowStick(10.0f * 0.08f * 60.0f), 1e-5); // first call: dt = 1/60
    std::memcpy(&x, joypad.data() + 24, 4);
    EXPECT_NEAR(x, FollowStick(48.0f), 1e-5);
    // The replacement row clears the focus values.
    std::vector<std::uint8_t> focus(0x300, 0x7F);
    run(5, 0, 0, reinterpret_cast<std::uint64_t>(focus.data()));
    EXPECT_EQ(focus[0x268], 0);
    EXPECT_EQ(focus[0x270], 0);
    munmap(image, size);
}

} // namespace
