#pragma once

// The device facts the FSR 4 roads depend on. Both the upscaler's capability check and the Vulkan
// runtime's creation read them through `Fsr4ReviewDeviceFacts`, the one place where test programs
// (built with KV8_FSR4_TEST_DEVICE_FACTS) may add what a software device lacks; the product's
// definition returns what the device reported.

namespace Fsr4 {

struct DeviceFacts {
    bool shaderFloat16 = false;
    bool shaderInt8 = false;
    bool shaderInt16 = false;
    bool shaderIntegerDotProduct = false;
    bool storageImageExtendedFormats = false;
    bool storageImageWriteWithoutFormat = false;
    bool derivativesExtension = false;   ///< VK_KHR_compute_shader_derivatives
    bool derivativeGroupLinear = false;  ///< computeDerivativeGroupLinear
    bool mixedFloatDotExtension = false; ///< VK_VALVE_shader_mixed_float_dot_product
};

/// The facts as the FSR 4 code sees them.
DeviceFacts ReviewDeviceFacts(const DeviceFacts& reported);

/// FSR 4 capable: seven facts.
inline bool Capable(const DeviceFacts& f) {
    return f.shaderFloat16 && f.shaderInt8 && f.shaderInt16 && f.storageImageExtendedFormats &&
           f.shaderIntegerDotProduct && f.derivativesExtension && f.derivativeGroupLinear;
}

/// FSR 4.1.1 capable: FSR 4 capable and the mixed float dot-product extension.
inline bool Capable411(const DeviceFacts& f) {
    return Capable(f) && f.mixedFloatDotExtension;
}

} // namespace Fsr4
