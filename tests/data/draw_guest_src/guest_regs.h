/* Register offsets the drawing guests write (context registers from 0xA000, shader registers
 * from 0x2C00), and the distances within a colour target's register block. */
#ifndef GUEST_REGS_H
#define GUEST_REGS_H

#define CB_BLEND0_CONTROL 0x1E0
#define CB_COLOR0_BASE 0x318
#define CB_COLOR_CONTROL 0x202
#define CB_COLOR_INFO 4u
#define CB_COLOR_STRIDE 0xF
#define CB_TARGET_MASK 0x08E
#define COMPUTE_USER_DATA_0 0x240
#define DB_DEPTH_CONTROL 0x200
#define DB_DEPTH_SIZE 0x016
#define DB_DEPTH_VIEW 0x002
#define DB_Z_INFO 0x010
#define PA_CL_CLIP_CNTL 0x204
#define PA_CL_VPORT_XSCALE 0x10F
#define PA_CL_VTE_CNTL 0x206
#define PA_SC_AA_CONFIG 0x2F8
#define PA_SC_AA_MASK 0x30E
#define PA_SC_GENERIC_SCISSOR_TL 0x090
#define PA_SC_MODE_CNTL_0 0x292
#define PA_SC_SCREEN_SCISSOR_TL 0x00C
#define PA_SC_VPORT_SCISSOR_0_TL 0x094
#define PA_SC_VPORT_ZMIN_0 0x0B4
#define PA_SC_WINDOW_OFFSET 0x080
#define PA_SU_SC_MODE_CNTL 0x205
#define SPI_PS_INPUT_CNTL_0 0x191
#define SPI_SHADER_USER_DATA_PS_0 0x00C
#define SPI_SHADER_USER_DATA_VS_0 0x04C
#define VGT_MULTI_PRIM_IB_RESET_EN 0x2A5
#define VGT_MULTI_PRIM_IB_RESET_INDX 0x103
#define VGT_PRIMITIVE_TYPE 0x242

#endif
