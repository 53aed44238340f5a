/*
 * Reads from the instance which dynamic states the device can set, then runs the shared commit
 * algorithm to record each dirty state's call straight into a command buffer. The instance
 * overload re-reads capabilities on every call.
 */
#include "video_core/renderer_vulkan/vk_dynamic_state.h"

#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

DynamicState::Capabilities DynamicState::CapabilitiesOf(const Instance& instance) {
    const auto& flags = instance.GetExtensionFlags();
    return Capabilities{
        .depth_bounds = instance.GetEnabledCoreFeatures().depthBounds == VK_TRUE,
        .color_write_mask = flags.has_ext_extended_dynamic_state3 &&
                            instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask,
        .attachment_feedback_loop = flags.has_ext_attachment_feedback_loop,
    };
}

void DynamicState::Commit(const Instance& instance, vk::CommandBuffer cmdbuf) {
    Commit(CapabilitiesOf(instance), cmdbuf);
}

void DynamicState::Commit(const Capabilities& caps, vk::CommandBuffer cmdbuf) {
    CommitWith(caps, [cmdbuf](auto&& call) {
        // With a null command buffer each closure is dropped, but CommitWith has already cleared
        // its bits, so the states count as committed without being emitted.
        if (cmdbuf) {
            call(cmdbuf);
        }
    });
}

} // namespace Vulkan
