#pragma once

// Colour and depth target register blocks, read as plain register words in the hardware's order.
// The surface code (descriptions, views, clears) reads only the fields named by the accessors.
// Each block can be read out of the register file (AmdGpu::Regs) with its Read function.

#include <cstring>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"

namespace AmdGpu {

namespace Detail {
[[nodiscard]] constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((count >= 32) ? ~0u : ((1u << count) - 1));
}
} // namespace Detail

/// Absolute register-file indices of the target registers.
namespace TargetReg {
constexpr u32 DbDepthView = 0xA002;
constexpr u32 DbHtileDataBase = 0xA005;
constexpr u32 DbZInfo = 0xA010;
constexpr u32 TaBcBaseAddr = 0xA020;
constexpr u32 DbDepthControl = 0xA200;
constexpr u32 CbColor0Base = 0xA318;
constexpr u32 CbColorStride = 15;
constexpr u32 NumColorBuffers = 8;
} // namespace TargetReg

/// One colour render target's registers (CB_COLORn_BASE to CB_COLORn_DCC_BASE and a spare), 15
/// dwords.
struct ColorBuffer {
    /// Colour target `index` (0 to 7) of the register file.
    static ColorBuffer Read(const Regs& regs, u32 index) {
        ColorBuffer cb;
        std::memcpy(&cb,
                    &regs.reg_array[TargetReg::CbColor0Base + TargetReg::CbColorStride * index],
                    sizeof(cb));
        return cb;
    }

    u32 base;        ///< guest address in 256-byte units
    u32 pitch;       ///< bits 0-10: pitch tile max
    u32 slice;       ///< bits 0-21: slice tile max
    u32 view;        ///< bits 0-10: first slice; bits 13-23: last slice
    u32 info;        ///< format, number type, swap, fast clear, compression, alternative tiling
    u32 attrib;      ///< bits 0-4: tile-mode index; bits 15-16: log2 of the fragment count
    u32 dcc_control; ///< not read
    u32 cmask_base;  ///< CMASK address in 256-byte units
    u32 cmask_slice; ///< not read
    u32 fmask_base;  ///< FMASK address in 256-byte units
    u32 fmask_slice; ///< not read
    u32 clear_word0;
    u32 clear_word1;
    u32 dcc_base; ///< not read
    u32 reserved;

    [[nodiscard]] constexpr u64 Address() const {
        return u64(base) << 8;
    }
    [[nodiscard]] constexpr u32 PitchTileMax() const {
        return Detail::Bits(pitch, 0, 11);
    }
    [[nodiscard]] constexpr u32 SliceTileMax() const {
        return Detail::Bits(slice, 0, 22);
    }
    [[nodiscard]] constexpr u32 SliceStart() const {
        return Detail::Bits(view, 0, 11);
    }
    [[nodiscard]] constexpr u32 SliceMax() const {
        return Detail::Bits(view, 13, 11);
    }
    /// The raw (not canonical) data format, bits 2-6 of the information register.
    [[nodiscard]] constexpr DataFormat GetDataFmt() const {
        return static_cast<DataFormat>(Detail::Bits(info, 2, 5));
    }
    [[nodiscard]] constexpr bool IsLinearGeneral() const {
        return Detail::Bits(info, 7, 1) != 0;
    }
    /// The 3-bit number type as it stands (6 is sRGB).
    [[nodiscard]] constexpr u32 NumberType() const {
        return Detail::Bits(info, 8, 3);
    }
    /// The canonical number format of the target.
    [[nodiscard]] NumberFormat GetNumberFmt() const {
        return CanonicalNumberFormat(ColorTargetNumberFormat(NumberType()), GetDataFmt());
    }
    [[nodiscard]] constexpr u32 CompSwap() const {
        return Detail::Bits(info, 11, 2);
    }
    [[nodiscard]] constexpr bool FastClear() const {
        return Detail::Bits(info, 13, 1) != 0;
    }
    [[nodiscard]] constexpr bool Compression() const {
        return Detail::Bits(info, 14, 1) != 0;
    }
    [[nodiscard]] constexpr bool AltTileMode() const {
        return Detail::Bits(info, 31, 1) != 0;
    }
    [[nodiscard]] constexpr u32 TileModeIndex() const {
        return Detail::Bits(attrib, 0, 5);
    }
    [[nodiscard]] constexpr u32 NumFragmentsLog2() const {
        return Detail::Bits(attrib, 15, 2);
    }
    [[nodiscard]] constexpr u64 CmaskAddress() const {
        return u64(cmask_base) << 8;
    }
    [[nodiscard]] constexpr u64 FmaskAddress() const {
        return u64(fmask_base) << 8;
    }
    /// The target's component mapping.
    [[nodiscard]] CompMapping Swizzle() const {
        return MrtSwizzle(GetDataFmt(), CompSwap());
    }
};
static_assert(sizeof(ColorBuffer) == 15 * 4);

/// The depth target's registers (DB_Z_INFO to DB_DEPTH_SLICE), 8 dwords.
struct DepthBuffer {
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z24 = 2,
        Z32Float = 3,
    };
    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    /// The depth target of the register file.
    static DepthBuffer Read(const Regs& regs) {
        DepthBuffer db;
        std::memcpy(&db, &regs.reg_array[TargetReg::DbZInfo], sizeof(db));
        return db;
    }

    u32 z_info;
    u32 stencil_info;
    u32 z_read_base;        ///< 256-byte units
    u32 stencil_read_base;  ///< 256-byte units
    u32 z_write_base;       ///< 256-byte units
    u32 stencil_write_base; ///< 256-byte units
    u32 depth_size;         ///< bits 0-10: pitch tile max; bits 11-21: height tile max
    u32 depth_slice;        ///< bits 0-21: slice tile max

    [[nodiscard]] constexpr ZFormat GetZFormat() const {
        return static_cast<ZFormat>(Detail::Bits(z_info, 0, 2));
    }
    [[nodiscard]] constexpr u32 NumSamplesLog2() const {
        return Detail::Bits(z_info, 2, 2);
    }
    [[nodiscard]] constexpr u32 TileModeIndex() const {
        return Detail::Bits(z_info, 20, 3);
    }
    [[nodiscard]] constexpr bool TileSurfaceEnable() const {
        return Detail::Bits(z_info, 29, 1) != 0;
    }
    [[nodiscard]] constexpr StencilFormat GetStencilFormat() const {
        return static_cast<StencilFormat>(Detail::Bits(stencil_info, 0, 1));
    }
    [[nodiscard]] constexpr u32 PitchTileMax() const {
        return Detail::Bits(depth_size, 0, 11);
    }
    [[nodiscard]] constexpr u32 HeightTileMax() const {
        return Detail::Bits(depth_size, 11, 11);
    }
    [[nodiscard]] constexpr u32 SliceTileMax() const {
        return Detail::Bits(depth_slice, 0, 22);
    }
    [[nodiscard]] constexpr u64 ZReadAddress() const {
        return u64(z_read_base) << 8;
    }
    [[nodiscard]] constexpr u64 ZWriteAddress() const {
        return u64(z_write_base) << 8;
    }
    [[nodiscard]] constexpr u64 StencilReadAddress() const {
        return u64(stencil_read_base) << 8;
    }
    [[nodiscard]] constexpr u64 StencilWriteAddress() const {
        return u64(stencil_write_base) << 8;
    }
    /// Bytes of one depth slice: (slice tile max + 1) x 64 texels, 4 bytes for Z32 float and 2
    /// otherwise, times the sample count. An invalid Z format stops.
    [[nodiscard]] u32 GetDepthSliceSize() const;
};
static_assert(sizeof(DepthBuffer) == 8 * 4);

/// Size hint of a colour or depth target: width in bits 0-15, height in bits 16-31; 0 means none.
struct CbDbExtent {
    u32 raw;

    [[nodiscard]] constexpr bool Valid() const {
        return raw != 0;
    }
    [[nodiscard]] constexpr u32 Width() const {
        return raw & 0xFFFF;
    }
    [[nodiscard]] constexpr u32 Height() const {
        return raw >> 16;
    }
};

/// DB_DEPTH_VIEW: the depth target's slice range.
struct DepthView {
    u32 raw;

    static DepthView Read(const Regs& regs) {
        return DepthView{regs[TargetReg::DbDepthView]};
    }
    [[nodiscard]] constexpr u32 SliceStart() const {
        return Detail::Bits(raw, 0, 11);
    }
    [[nodiscard]] constexpr u32 SliceMax() const {
        return Detail::Bits(raw, 13, 11);
    }
};

/// DB_DEPTH_CONTROL (only the depth-write enable is read here).
struct DepthControl {
    u32 raw;

    static DepthControl Read(const Regs& regs) {
        return DepthControl{regs[TargetReg::DbDepthControl]};
    }
    [[nodiscard]] constexpr bool DepthWriteEnable() const {
        return Detail::Bits(raw, 2, 1) != 0;
    }
};

/// TA_BC_BASE_ADDR: the border-colour table, in 256-byte units.
struct BorderColorBuffer {
    u32 raw;

    static BorderColorBuffer Read(const Regs& regs) {
        return BorderColorBuffer{regs[TargetReg::TaBcBaseAddr]};
    }
    /// The table's guest address (the low 48 bits of the shifted value).
    [[nodiscard]] constexpr u64 Address() const {
        return (u64{raw} << 8) & ((1ull << 48) - 1);
    }
};

} // namespace AmdGpu
