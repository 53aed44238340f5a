// The main constant block (104 bytes), shared by the model's passes of both asset sets.
#ifdef R411
layout(set = 0, binding = 15, std140) uniform MLSR_Block {
#else
layout(set = 0, binding = 43, std140) uniform MainBlock {
#endif
    vec2 inv_upscale;
    vec2 upscale_over_render;
    vec2 render_over_upscale;
    vec2 jitter;
    vec2 motion_scale;
    vec2 max_upscale;
    vec2 max_render;
    vec2 pad0;
    uvec2 upscale8;
    uint reset;
    uint render_width;
    uint render_height;
    float pre_exposure;
    float previous_pre_exposure;
    uint sharpen;
    float sharpness;
    float pad1;
}
#ifdef R411
MLSR_Optimized_Constants;
#define MAIN MLSR_Optimized_Constants
#else
main_constants;
#define MAIN main_constants
#endif
#define RENDER_WIDTH int(MAIN.render_width)
#define RENDER_HEIGHT int(MAIN.render_height)
#define PRE_EXPOSURE MAIN.pre_exposure
#define MOTION_SCALE MAIN.motion_scale
#define RESET MAIN.reset
#define JITTER MAIN.jitter
