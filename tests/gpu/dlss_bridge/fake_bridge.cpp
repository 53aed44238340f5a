// A stand-in DLSS bridge of another table version (FAKE_BRIDGE_VERSION): every slot succeeds
// without NGX and prints its number, so a test sees which slots the host calls. A version-1
// table ends after slot 8 for its readers; its later slots print and end the process, so a
// reader that calls them fails its test.

#include <cstdio>
#include <cstdlib>

#include "gpu/dlss_bridge/dlss_bridge_abi.h"

namespace {

void Slot(int n) {
    std::printf("fake bridge: slot %d\n", n);
    std::fflush(stdout);
    if (FAKE_BRIDGE_VERSION < 2 && n > 8) {
        std::_Exit(77);
    }
}

std::int32_t Configure(const char16_t*, const char16_t*, DlssLogFn) {
    Slot(1);
    return 1;
}
std::int32_t InstanceExtensions(std::uint32_t* count, const DlssBridgeExtension** list) {
    Slot(2);
    *count = 0;
    *list = nullptr;
    return 1;
}
std::int32_t DeviceExtensions(std::uint64_t, std::uint64_t, std::uint32_t* count,
                              const DlssBridgeExtension** list) {
    Slot(3);
    *count = 0;
    *list = nullptr;
    return 1;
}
std::int32_t Initialize(std::uint64_t, std::uint64_t, std::uint64_t, void*, void*) {
    Slot(4);
    return 1;
}
std::int32_t CreateFeature(std::uint64_t, const DlssFeatureDesc*) {
    Slot(5);
    return 1;
}
std::int32_t Evaluate(std::uint64_t, const DlssFrame* frame) {
    Slot(6);
    std::printf("fake bridge: hair mask %llu\n",
                static_cast<unsigned long long>(frame->hairMask.image));
    return 1;
}
void ReleaseFeature() {
    Slot(7);
}
void Shutdown() {
    Slot(8);
}
std::int32_t FrameGenMaxCount() {
    Slot(9);
    return -2;
}
std::int32_t CreateFrameGen(std::uint64_t, const DlssFrameGenDesc*) {
    Slot(10);
    return 1;
}
std::int32_t EvaluateFrameGen(std::uint64_t, const DlssFrameGenFrame*) {
    Slot(11);
    return 1;
}
void ReleaseFrameGen() {
    Slot(12);
}

const DlssBridgeApi kApi = {
    FAKE_BRIDGE_VERSION, &Configure,        &InstanceExtensions, &DeviceExtensions,
    &Initialize,         &CreateFeature,    &Evaluate,           &ReleaseFeature,
    &Shutdown,           &FrameGenMaxCount, &CreateFrameGen,     &EvaluateFrameGen,
    &ReleaseFrameGen,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const DlssBridgeApi* VtDlssGetApi() {
    return &kApi;
}
