// Turns the discovered resources into the resource lists of the shader's Info and rewrites the
// resource instructions to name resource slots instead of carrying descriptor words.

#include <span>

#include <boost/container/small_vector.hpp>
#include <boost/container/throw_exception.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

using namespace IR;

namespace {

// Throws ShaderRefused with the opcode's name in front of the reason. Since the function never
// returns, a switch default that calls it needs no return value after it.
[[noreturn]] void Refuse(const Inst& inst, std::string_view what) {
    throw ShaderRefused(fmt::format("{}: {}", NameOf(inst.GetOpcode()), what));
}

// Matches only an immediate of kind U32 with exactly this value; an instruction result or an
// immediate of another kind never matches.
bool IsImm(const Value& value, u32 expected) {
    return value.IsImmediate() && value.Kind() == Type::U32 && value.U32() == expected;
}

// Immediates carry no instruction, so they are excluded before the opcode is read.
bool Is(const Value& value, Opcode op) {
    return !value.IsImmediate() && value.Inst()->GetOpcode() == op;
}

/// Adds a resource, or merges it into an equal one, and returns its slot. A full list raises
/// the container's out-of-capacity exception, which ends the translation of this shader.
template <typename List, typename T>
u32 AddResource(List& list, const T& resource) {
    // Linear search: a resource equal to an earlier one (by IsSame) gets that earlier slot, so
    // duplicates never take a second entry. Where the type has a Merge, the existing entry absorbs
    // the new one's extra state.
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i].IsSame(resource)) {
            if constexpr (requires(T & a, const T& b) { a.Merge(b); }) {
                list[i].Merge(resource);
            }
            return i;
        }
    }
    // The list has a fixed capacity, so try_push_back fails instead of growing. The failure is
    // turned into the container's exception so the shader is abandoned rather than given a wrong
    // slot.
    if (!list.try_push_back(resource)) {
        boost::container::throw_bad_alloc();
    }
    return static_cast<u32>(list.size() - 1);
}

// Records where each descriptor word comes from, up to max_words. Example: a sharp with eight
// words and max_words 4 fills only words 0 to 3.
template <typename Fetch>
void FillFetch(Fetch& fetch, const SharpReference& sharp, u32 max_words) {
    for (u32 i = 0; i < sharp.num_dwords && i < max_words; ++i) {
        const Value& word = sharp.dwords[i];
        if (word.IsImmediate()) {
            // Constant words are stored inline. An empty value counts as a zero word.
            fetch.inline_words[i] = word.IsEmpty() ? 0 : word.RawU32();
        } else {
            // Words computed at run time are located through their source instruction, and their
            // bit in word_from_flat is set. For example, word 2 sets 0b100.
            fetch.word_index[i] = SharpLocationFromSource(word.Inst());
            fetch.word_from_flat |= static_cast<u8>(1u << i);
        }
    }
}

// The value types the host view of the buffer must support for this opcode. Opcodes not listed use
// 32-bit words only.
Type BufferUsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return Type::U8;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return Type::U16;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return Type::U64;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // A formatted access records all four types at once on its buffer.
        return Type::U8 | Type::U16 | Type::U32 | Type::F32;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Without device support for float min/max on buffers, the float atomic is recorded as a
        // 32-bit integer use.
        return profile.has_buffer_float_minmax ? Type::F32 : Type::U32;
    default:
        return Type::U32;
    }
}

// Relies on the image atomic opcodes lying contiguously in the Opcode enum, from ImageAtomicIAdd32
// through ImageAtomicCmpSwap32.
bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

// PatchImageSlot sends images whose descriptor data format falls in this inclusive range to
// PatchFMask instead of the image list.
bool IsFMaskFormat(u32 data_format) {
    return data_format >= 44 && data_format <= 56;
}

// Builds the buffer record from the descriptor words and the opcode. It adds or merges the record
// into info.buffers and stores the slot in operand 0, where PatchBufferArgs reads it in the second
// walk.
u32 PatchBufferSlot(Inst& inst, const SharpReference& sharp, Info& info, const Profile& profile) {
    BufferResource buffer{};
    FillFetch(buffer, sharp, 4);
    const Opcode op = inst.GetOpcode();
    buffer.used_types = BufferUsedTypes(op, profile);
    buffer.buffer_type = BufferType::Guest;
    // Another enum range test: every opcode from StoreBufferU8 through BufferAtomicFCmpSwap32
    // marks the buffer as written.
    buffer.is_written = op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32;
    buffer.is_formatted = op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
    buffer.sharp_pattern = sharp.pattern;
    buffer.pattern_value = sharp.pattern_imm;
    const u32 slot = AddResource(info.buffers, buffer);
    inst.SetArg(0, Value{slot});
    return slot;
}

/// Position of the mip level among the coordinate operands, by descriptor type.
u32 MipOperandIndex(AmdGpu::ImageType type, bool is_array, const Inst& inst) {
    // The coordinate composite lists the coordinates, then the layer where the image is arrayed,
    // then the level. Example: a Color2DArray used as an array reads x, y, layer, level, so the
    // level is operand 3.
    switch (type) {
    case AmdGpu::ImageType::Color1D:
        return 1;
    case AmdGpu::ImageType::Color2D:
        return 2;
    case AmdGpu::ImageType::Color1DArray:
        return is_array ? 2 : 1;
    case AmdGpu::ImageType::Color3D:
    case AmdGpu::ImageType::Cube:
        return 3;
    case AmdGpu::ImageType::Color2DArray:
        return is_array ? 3 : 2;
    default:
        // Other descriptor types have no known level position, so the shader is refused.
        Refuse(inst, fmt::format("mip level on an image of type {}", static_cast<u32>(type)));
    }
}

void PatchFMask(Inst& inst, Info& info, const ImageResource& record,
                const AmdGpu::Image& descriptor) {
    const Opcode op = inst.GetOpcode();
    // Only reads and queries have a replacement below; writes and atomics are refused before
    // anything is emitted.
    if (op == Opcode::ImageWrite || IsImageAtomic(op)) {
        Refuse(inst, "FMask storage instructions are not supported");
    }
    // The emitter is positioned at the instruction, so the constants it builds are available where
    // the instruction's uses are.
    IREmitter ir{inst};
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead: {
        // The identity sample mapping, as the four components the instruction returns.
        const F32 lo = ir.BitCast<F32, U32>(ir.Imm32(0x76543210u));
        const F32 hi = ir.BitCast<F32, U32>(ir.Imm32(0xFEDCBA98u));
        // Two raw 32-bit patterns reinterpreted as floats, followed by two zero floats, give the
        // four components that replace the instruction's result.
        inst.ReplaceUsesWith(ir.CompositeConstruct(lo, hi, ir.Imm32(0.0f), ir.Imm32(0.0f)));
        return;
    }
    case Opcode::ImageQueryDimensions: {
        const u32 word2 = descriptor.Word(2);
        // The dimensions are two 14-bit fields of descriptor word 2, plus ones for the remaining
        // components. Example: word2 = 0x00040010 gives low field 0x10 and (0x40010 >> 14) &
        // 0x3FFF = 0x10.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(word2 & 0x3FFFu),
                                                   ir.Imm32((word2 >> 14) & 0x3FFFu), ir.Imm32(1u),
                                                   ir.Imm32(1u)));
        // The query also records an FMask resource located by the image's first descriptor word; a
        // duplicate merges into the existing entry.
        FMaskResource fmask{};
        fmask.first_word = record.word_index[0];
        (void)AddResource(info.fmasks, fmask);
        return;
    }
    case Opcode::ImageQueryLod: {
        // The integer 1, reinterpreted as a float, fills all four components.
        const F32 one = ir.BitCast<F32, U32>(ir.Imm32(1u));
        inst.ReplaceUsesWith(ir.CompositeConstruct(one, one, one, one));
        return;
    }
    default:
        Refuse(inst, "Can't patch fmask instruction");
    }
}

/// Image atomics work on one 32-bit component: integer operations on integer texels, float
/// minimum and maximum on float texels (on integer texels where the device lacks float image
/// atomics: the fallback works on the raw bits). Anything else has no atomic storage form.
void CheckAtomicFormat(const Inst& inst, const AmdGpu::Image& descriptor, const Profile& profile) {
    const AmdGpu::NumberFormat format = descriptor.GetNumberFmt();
    const bool is_float = format == AmdGpu::NumberFormat::Float;
    const bool is_integer =
        format == AmdGpu::NumberFormat::Uint || format == AmdGpu::NumberFormat::Sint;
    const Opcode op = inst.GetOpcode();
    const bool float_min_max = op == Opcode::ImageAtomicFMin32 || op == Opcode::ImageAtomicFMax32;
    bool takes = false;
    // Only 32-bit single-component texels can take an atomic. Any other data format leaves takes
    // false, and the shader is refused.
    if (descriptor.GetDataFmt() == AmdGpu::DataFormat::Format32) {
        if (!float_min_max) {
            takes = is_integer;
        } else if (profile.has_image_float_minmax) {
            takes = is_float;
        } else {
            // The fallback for float min/max accepts unsigned texels only.
            takes = format == AmdGpu::NumberFormat::Uint;
        }
    }
    if (!takes) {
        Refuse(inst, fmt::format("no atomic on images of data format {} with number format {}",
                                 static_cast<u32>(descriptor.GetDataFmt()),
                                 static_cast<u32>(descriptor.GetRawNumberFmt())));
    }
}

/// The image record of an image instruction, before it is added to the shader's list. Without
/// device support for load and store at a level, a write or read naming a level binds one view
/// per level (the level chosen at run time, mode 1) or the named level alone (mode 2); a read
/// keeps that only where the shader writes the image (ChooseReadLevelBinding).
ImageResource DescribeImage(Inst& inst, const ResourceDiscovery& rec, const Info& info,
                            const Profile& profile) {
    // The low 32 bits of the instruction flags hold the texture flags that drive the record.
    const TextureInstInfo flags{static_cast<u32>(inst.RawFlags())};
    const Opcode op = inst.GetOpcode();
    ImageResource image{};
    FillFetch(image, rec.sharp, 8);
    image.is_depth = flags.depth_compare;
    image.is_array = flags.arrayed;
    image.is_r128 = flags.wide_descriptor;
    image.is_atomic = IsImageAtomic(op);
    image.is_written = op == Opcode::ImageWrite || image.is_atomic;
    const bool sampling = op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod ||
                          (op >= Opcode::ImageSampleImplicitLod && op <= Opcode::ImageGatherDref) ||
                          op == Opcode::ImageGradient;
    // Reads, writes and queries are always texel-exact. A sampling instruction is texel-exact only
    // when it has a texel offset operand or uses unnormalized coordinates.
    image.texel_exact = sampling ? (flags.offset_operand || flags.unnormalized) : true;
    image.sharp_pattern = rec.sharp.pattern;

    // The descriptor is rebuilt from the recorded words, which assumes FillFetch ran first.
    const AmdGpu::Image descriptor = image.GetSharp(info);
    const auto type = static_cast<AmdGpu::ImageType>(descriptor.type);
    // A descriptor whose type field is 0 cannot be bound, so the shader is refused.
    if (static_cast<u32>(type) == 0) {
        Refuse(inst, "image descriptor without a type");
    }
    if (image.is_atomic) {
        CheckAtomicFormat(inst, descriptor, profile);
    }
    // A read at a level of a multisampled image has no level to choose (level 0 is read).
    const bool level_read = op == Opcode::ImageRead && type != AmdGpu::ImageType::Color2DMsaa &&
                            type != AmdGpu::ImageType::Color2DMsaaArray;
    // Only when the device lacks load and store at a level does a level operand change the
    // binding. Otherwise mip_mode stays 0.
    if (flags.lod_operand && (op == Opcode::ImageWrite || image.is_atomic || level_read) &&
        !profile.has_image_load_store_lod) {
        const u32 index = MipOperandIndex(type, image.is_array, inst);
        const Value coords = inst.Arg(1);
        // An immediate coordinate, or a composite too short to hold the level, reads as level 0.
        // This is the same as binding level 0 alone.
        const Value mip = coords.IsImmediate() || index >= coords.Inst()->NumArgs()
                              ? Value{0u}
                              : coords.Inst()->Arg(index);
        // Example: a Color2D write whose coordinates are (x, y, 3), with 3 a constant, binds level
        // 3 alone (mode 2). A computed level selects mode 1.
        if (mip.IsImmediate()) {
            image.mip_mode = 2;
            image.mip_level = static_cast<u8>(mip.RawU32());
        } else {
            image.mip_mode = 1;
        }
    }
    return image;
}

/// Same image, same binding shape apart from the level choice.
bool SameImageAnyLevel(const ImageResource& a, const ImageResource& b) {
    // Ignores mip_mode and mip_level, so a read at a level and a write at another level of one
    // image compare equal.
    return a.SameFetch(b) && a.is_array == b.is_array && a.sharp_pattern == b.sharp_pattern;
}

/// A read at a level (on a device without load and store at a level) of an image the shader
/// also writes or updates goes through views of single levels, never through the written
/// image's own binding, which shows one level: it shares the writes' per-level views where they
/// have them (so a shader that reads level N-1 and writes level N of one image uses one set of
/// views), else it gets its own. A read of an image the shader does not write samples the whole
/// image, which serves every level.
void ChooseReadLevelBinding(ImageResource& read, std::span<const ImageResource> written) {
    // A read that names no level, or that runs on a device supporting levels, keeps its
    // whole-image binding.
    if (read.mip_mode == 0) {
        return;
    }
    bool written_here = false;
    for (const ImageResource& w : written) {
        if (!SameImageAnyLevel(read, w)) {
            continue;
        }
        written_here = true;
        // The first matching write with per-level views decides the binding. The read reuses those
        // views, and its level is reset to 0 so it matches their record.
        if (w.mip_mode == 1) {
            read.mip_mode = 1;
            read.mip_level = 0;
            return;
        }
    }
    // With no write of this image, the read binds the whole image at level 0. Where the image's
    // writes all bind one level (mode 2), the read keeps its own mode and level.
    if (!written_here) {
        read.mip_mode = 0;
        read.mip_level = 0;
    }
}

void PatchImageSlot(Inst& inst, const ResourceDiscovery& rec, Info& info, const Profile& profile,
                    std::span<const ImageResource> written) {
    const Opcode op = inst.GetOpcode();
    ImageResource image = DescribeImage(inst, rec, info, profile);
    // Only plain reads consult the written images. Writes and atomics keep the binding
    // DescribeImage chose.
    if (op == Opcode::ImageRead) {
        ChooseReadLevelBinding(image, written);
    }
    const AmdGpu::Image descriptor = image.GetSharp(info);
    // FMask images never enter the image list; PatchFMask replaces or refuses the instruction
    // instead.
    if (IsFMaskFormat(static_cast<u32>(descriptor.data_format))) {
        PatchFMask(inst, info, image, descriptor);
        return;
    }
    const u32 image_slot = AddResource(info.images, image);
    // Only raw sampling carries a sampler; every other image instruction's operand 0 becomes the
    // image slot alone.
    if (op != Opcode::ImageSampleRaw) {
        inst.SetArg(0, Value{image_slot});
        return;
    }
    SamplerResource sampler{};
    FillFetch(sampler, rec.sampler_sharp, 4);
    sampler.sharp_pattern = rec.sampler_sharp.pattern;
    // The sampler's extra pattern word is located only when it comes from an instruction. An empty
    // or constant value leaves it unlocated.
    sampler.image_word_index =
        rec.sampler_sharp.pattern_value.IsEmpty() || rec.sampler_sharp.pattern_value.IsImmediate()
            ? UnlocatedWord
            : SharpLocationFromSource(rec.sampler_sharp.pattern_value.Inst());
    const u32 sampler_slot = AddResource(info.samplers, sampler);
    // Packs both slots into one operand: image in the low 16 bits, sampler in the high 16 bits.
    // Example: image 3 and sampler 1 give 0x10003.
    inst.SetArg(0, Value{image_slot | (sampler_slot << 16)});
}

void PatchBufferArgs(Inst& inst, Info& info) {
    // Operand 0 holds the slot set by PatchBufferSlot, so this must run after the first walk.
    const u32 slot = inst.Arg(0).U32();
    const AmdGpu::Buffer buffer = info.buffers[slot].GetSharp(info);
    // Constant-buffer reads keep their operands unchanged.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    IREmitter ir{inst};
    // Operand 1 changes from the front end's address composite to one address in the access's
    // units.
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, static_cast<u32>(buffer.stride)));
}

// ---- global data share -----------------------------------------------------------------------

bool IsLaneCount(const Value& value, u32 half, const Value* cond) {
    // Matches MaskedBitCount32(CompositeExtractU32x2(UnpackUint2x32(Ballot(c)), half), _, high).
    // In the match, the high flag must be true exactly when half is 1.
    if (!Is(value, Opcode::MaskedBitCount32)) {
        return false;
    }
    const Inst* const count = value.Inst();
    const Value high = count->Arg(2);
    // The high flag must agree with the half being counted: the low half pairs with false, and the
    // high half with true.
    if (!high.IsImmediate() || high.U1() != (half == 1)) {
        return false;
    }
    const Value extract = count->Arg(0);
    if (!Is(extract, Opcode::CompositeExtractU32x2) || !IsImm(extract.Inst()->Arg(1), half)) {
        return false;
    }
    const Value unpack = extract.Inst()->Arg(0);
    if (!Is(unpack, Opcode::UnpackUint2x32) || !Is(unpack.Inst()->Arg(0), Opcode::Ballot)) {
        return false;
    }
    // When cond is given, the ballot must be of that exact value. A null cond accepts any ballot.
    return cond == nullptr || unpack.Inst()->Arg(0).Inst()->Arg(0) == *cond;
}

// Returns the single instruction that uses inst through one of these opcodes. The result is null
// when there is no such user, or when two different users exist. One user reading inst twice still
// counts once.
Inst* OnlyUserOf(const Inst& inst, std::initializer_list<Opcode> ops) {
    Inst* found = nullptr;
    for (const Use& use : inst.Uses()) {
        for (const Opcode op : ops) {
            if (use.User()->GetOpcode() == op) {
                // A second distinct user makes the chain ambiguous, so nothing is returned.
                if (found != nullptr && found != use.User()) {
                    return nullptr;
                }
                found = use.User();
            }
        }
    }
    return found;
}

/// A wave-level append returns one base per wave and the shader adds the lane's position among
/// the active lanes. The host does one atomic per invocation, so that position is removed.
void RemoveLaneOffset(Inst& d) {
    // Consume tolerates a constant -1 step that append does not (see the check below).
    const bool append = d.GetOpcode() == Opcode::DataAppend;
    // Operand 1 is the condition of the lanes taking part; the lane counts must be taken from a
    // ballot of this same value.
    const Value cond = d.Arg(1);
    struct Site {
        Inst* user;
        u32 operand;
    };
    // The uses are copied first, because the MaskedBitCount32 branch gives d new uses while the
    // loop is still running.
    boost::container::small_vector<Site, 4> users;
    for (const Use& use : d.Uses()) {
        users.push_back({use.User(), use.Operand()});
    }
    for (const Site& site : users) {
        Inst* u = site.user;
        const Opcode op = u->GetOpcode();
        if (op == Opcode::IAdd32 || op == Opcode::ISub32) {
            // The operand of the add or subtract that is not d.
            Value x = u->Arg(site.operand == 0 ? 1 : 0);
            if (x.IsImmediate()) {
                const u32 k = x.U32();
                // Only +1 (either opcode), or -1 for a consume, may sit between the result and the
                // lane count. Any other constant refuses the shader.
                if (k != 1 && !(k == 0xFFFFFFFFu && !append)) {
                    Refuse(d,
                           fmt::format("Unexpected constant offset {} to DataConsume result", k));
                }
                // After the constant step, the lane count is expected in the unique next add or
                // subtract that uses this one.
                Inst* const next = OnlyUserOf(*u, {Opcode::IAdd32, Opcode::ISub32});
                if (next == nullptr) {
                    Refuse(d, "lane offset not found");
                }
                x = next->Arg(0) == Value{u} ? next->Arg(1) : next->Arg(0);
                u = next;
            }
            // The lane offset must be the low-half count of the ballot of cond, taken over the
            // high-half count, which in turn is taken over 0.
            if (!IsLaneCount(x, 0, &cond) || !IsLaneCount(x.Inst()->Arg(1), 1, nullptr) ||
                !IsImm(x.Inst()->Arg(1).Inst()->Arg(1), 0)) {
                Refuse(d, "lane offset not found");
            }
            // Replacing the count with 0 leaves the base alone. Example: base + count becomes base
            // + 0.
            x.Inst()->ReplaceUsesWith(Value{0u});
        } else if (op == Opcode::MaskedBitCount32) {
            // For an append, the counts can be chained directly from the result: the high-half
            // count takes d as operand 1.
            if (!append || !IsLaneCount(Value{u}, 1, nullptr) || u->Arg(1) != Value{&d}) {
                Refuse(d, "lane offset not found");
            }
            Inst* const v = OnlyUserOf(*u, {Opcode::MaskedBitCount32});
            if (v == nullptr || !IsLaneCount(Value{v}, 0, &cond) || v->Arg(1) != Value{u}) {
                Refuse(d, "lane offset not found");
            }
            // The low-half count that follows becomes d itself, so the whole chain reduces to the
            // per-invocation result.
            v->ReplaceUsesWith(Value{&d});
        }
    }
}

void PatchDataRing(Inst& inst, Info& info, std::optional<u32>& gds_slot) {
    // The global data share gets one buffer slot, created on the first data-ring instruction and
    // shared by the rest. It runs in the second walk, after every guest buffer slot is taken.
    if (!gds_slot) {
        BufferResource gds{};
        gds.used_types = Type::U32;
        gds.buffer_type = BufferType::GdsBuffer;
        gds.is_written = true;
        gds_slot = AddResource(info.buffers, gds);
    }
    const Value handle{*gds_slot};
    // The slot starts with 32-bit use only; wider or narrower accesses add their type to the same
    // entry.
    const auto add_type = [&](Type type) { info.buffers[*gds_slot].used_types |= type; };
    IREmitter ir{inst};
    const Opcode op = inst.GetOpcode();
    // Append and consume become a host atomic add or subtract of 1 at operand 0. Its returned
    // value replaces the result.
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        RemoveLaneOffset(inst);
        const Value address = inst.Arg(0);
        const Value result = op == Opcode::DataAppend
                                 ? ir.BufferAtomicIAdd(handle, address, ir.Imm32(1u), {})
                                 : ir.BufferAtomicISub(handle, address, ir.Imm32(1u), {});
        inst.ReplaceUsesWith(result);
        return;
    }
    const U32 addr{inst.Arg(0)};
    // Operand 0 is divided by the access width in bytes to give an index in access units. Example:
    // LoadSharedU32 at 12 gives shifted(2) = 3.
    const auto shifted = [&](u32 shift) {
        return U32{ir.ShiftRightLogical(addr, ir.Imm32(shift))};
    };
    switch (op) {
    case Opcode::LoadSharedU16:
        add_type(Type::U16);
        inst.ReplaceUsesWith(ir.LoadBufferU16(handle, shifted(1), {}));
        return;
    case Opcode::LoadSharedU32:
        inst.ReplaceUsesWith(ir.LoadBufferU32(1, handle, shifted(2), {}));
        return;
    case Opcode::LoadSharedU64:
        add_type(Type::U64);
        inst.ReplaceUsesWith(ir.LoadBufferU64(handle, shifted(3), {}));
        return;
    case Opcode::WriteSharedU16:
        add_type(Type::U16);
        ir.StoreBufferU16(handle, shifted(1), U16{inst.Arg(1)}, {});
        // A store has no result to replace, so the new store is emitted and the old instruction is
        // invalidated.
        inst.Invalidate();
        return;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, shifted(2), inst.Arg(1), {});
        inst.Invalidate();
        return;
    case Opcode::WriteSharedU64:
        add_type(Type::U64);
        ir.StoreBufferU64(handle, shifted(3), U64{inst.Arg(1)}, {});
        inst.Invalidate();
        return;
    case Opcode::SharedAtomicIAdd32:
        inst.ReplaceUsesWith(ir.BufferAtomicIAdd(handle, shifted(2), inst.Arg(1), {}));
        return;
    case Opcode::SharedAtomicIAdd64:
        add_type(Type::U64);
        inst.ReplaceUsesWith(ir.BufferAtomicIAdd(handle, shifted(3), inst.Arg(1), {}));
        return;
    case Opcode::SharedAtomicISub32:
        inst.ReplaceUsesWith(ir.BufferAtomicISub(handle, shifted(2), inst.Arg(1), {}));
        return;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        inst.ReplaceUsesWith(ir.BufferAtomicIMin(handle, shifted(2), inst.Arg(1),
                                                 op == Opcode::SharedAtomicSMin32, {}));
        return;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        inst.ReplaceUsesWith(ir.BufferAtomicIMax(handle, shifted(2), inst.Arg(1),
                                                 op == Opcode::SharedAtomicSMax32, {}));
        return;
    case Opcode::SharedAtomicInc32:
        inst.ReplaceUsesWith(ir.BufferAtomicInc(handle, shifted(2), {}));
        return;
    case Opcode::SharedAtomicDec32:
        inst.ReplaceUsesWith(ir.BufferAtomicDec(handle, shifted(2), {}));
        return;
    case Opcode::SharedAtomicAnd32:
        inst.ReplaceUsesWith(ir.BufferAtomicAnd(handle, shifted(2), inst.Arg(1), {}));
        return;
    case Opcode::SharedAtomicOr32:
        inst.ReplaceUsesWith(ir.BufferAtomicOr(handle, shifted(2), inst.Arg(1), {}));
        return;
    case Opcode::SharedAtomicXor32:
        inst.ReplaceUsesWith(ir.BufferAtomicXor(handle, shifted(2), inst.Arg(1), {}));
        return;
    case Opcode::SharedAtomicCmpSwap32:
        inst.ReplaceUsesWith(
            ir.BufferAtomicCmpSwap(handle, shifted(2), inst.Arg(1), inst.Arg(2), {}));
        return;
    default:
        // Any other data-ring opcode has no buffer form, so the shader is refused.
        Refuse(inst, "Unexpected opcode on the global data share");
    }
}

} // namespace

u16 SharpLocationFromSource(const Inst* source) {
    u32 offset = 0;
    switch (source->GetOpcode()) {
    // A word from user data is located by its scalar register number.
    case Opcode::GetUserData:
        return static_cast<u16>(source->Arg(0).ScalarReg());
    case Opcode::ReadConstBuffer:
        // A flattened constant read keeps its flat-buffer word in the top 16 bits of its flags.
        offset = static_cast<u32>(source->RawFlags() >> 48);
        break;
    default:
        // Any other source keeps it in the low 16 bits.
        offset = static_cast<u32>(source->RawFlags() & 0xFFFF);
        break;
    }
    // 0 means no location was recorded, so a warning is logged and the word is left unlocated.
    if (offset == 0) {
        LOG_WARNING("Render.Recompiler", "Sharp source was not flatenned");
        return UnlocatedWord;
    }
    return static_cast<u16>(offset);
}

Value GetBufferAddressComponent(const Inst* inst, u32 index) {
    const Value address = inst->Arg(1);
    // Every address component comes from a CompositeConstructU32x3 in operand 1. Anything else
    // refuses the shader.
    if (!Is(address, Opcode::CompositeConstructU32x3)) {
        Refuse(*inst, "buffer address is not an address composite");
    }
    return address.Inst()->Arg(index);
}

U32 CalculateBufferAddress(IREmitter& ir, const Inst& inst, const Info& info,
                           const AmdGpu::Buffer& buffer, u32 stride) {
    const BufferInstInfo flags{static_cast<u32>(inst.RawFlags())};
    // A data format in the instruction flags wins; 0 falls back to the descriptor's format.
    u32 data_format = flags.data_format != 0 ? flags.data_format : buffer.data_format;
    // Each pair of packed formats is folded onto one member, so the switch below lists one format
    // per pair.
    if (data_format == static_cast<u32>(AmdGpu::DataFormat::Format11_11_10)) {
        data_format = static_cast<u32>(AmdGpu::DataFormat::Format10_11_11);
    } else if (data_format == static_cast<u32>(AmdGpu::DataFormat::Format10_10_10_2)) {
        data_format = static_cast<u32>(AmdGpu::DataFormat::Format2_10_10_10);
    }
    const Opcode op = inst.GetOpcode();
    // Shift is log2 of the access unit in bytes: 4 by default, 2 for 16-bit, 8 for 64-bit.
    u32 shift = 2;
    bool byte_address = false;
    switch (op) {
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        shift = 1;
        break;
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        shift = 3;
        break;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        // Formatted accesses count in 32-bit units where the element size is a multiple of 4
        // bytes, and in 16-bit units for 2-byte formats.
        switch (static_cast<AmdGpu::DataFormat>(data_format)) {
        case AmdGpu::DataFormat::Format32:
        case AmdGpu::DataFormat::Format16_16:
        case AmdGpu::DataFormat::Format10_11_11:
        case AmdGpu::DataFormat::Format2_10_10_10:
        case AmdGpu::DataFormat::Format8_8_8_8:
        case AmdGpu::DataFormat::Format32_32:
        case AmdGpu::DataFormat::Format16_16_16_16:
        case AmdGpu::DataFormat::Format32_32_32:
        case AmdGpu::DataFormat::Format32_32_32_32:
            shift = 2;
            break;
        case AmdGpu::DataFormat::Format16:
        case AmdGpu::DataFormat::Format8_8:
            shift = 1;
            break;
        // Any other format is addressed in bytes.
        default:
            shift = 0;
            byte_address = true;
            break;
        }
        break;
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        shift = 0;
        byte_address = true;
        break;
    default:
        break;
    }
    const Value soffset = GetBufferAddressComponent(&inst, 2);
    const u32 inst_offset = flags.imm_offset;
    const u32 unit_mask = (1u << shift) - 1;
    // Fast path for index-only addressing with a constant scalar offset and no swizzling or
    // thread-ID term. The stride and the constant offset must both be whole units. Example: stride
    // 16, shift 2, offsets 4 + 8 give g = 3 and the address index * 4 + 3.
    if (flags.idx_en && !flags.off_en && soffset.IsImmediate() && !buffer.swizzle_enable &&
        !buffer.add_tid_enable && (stride & unit_mask) == 0 &&
        ((inst_offset + soffset.U32()) & unit_mask) == 0) {
        const U32 index{GetBufferAddressComponent(&inst, 0)};
        const u32 g = (inst_offset + soffset.U32()) >> shift;
        return U32{ir.IAdd(U32{ir.IMul(index, ir.Imm32(stride >> shift))}, ir.Imm32(g))};
    }
    U32 index = ir.Imm32(0u);
    if (flags.idx_en) {
        index = U32{GetBufferAddressComponent(&inst, 0)};
    }
    // Thread-ID addressing adds the lane number to the index and is accepted only in compute
    // shaders.
    if (buffer.add_tid_enable) {
        if (info.stage != HwStage::Compute) {
            Refuse(inst, "Thread ID buffer addressing is not supported outside of compute.");
        }
        index = U32{ir.IAdd(index, ir.LaneId())};
    }
    // The byte offset is the instruction's immediate, plus the scalar offset, plus the offset
    // register where offsets are enabled.
    U32 offset{ir.IAdd(ir.Imm32(inst_offset), U32{soffset})};
    if (flags.off_en) {
        offset = U32{ir.IAdd(offset, U32{GetBufferAddressComponent(&inst, 1)})};
    }
    U32 address;
    // Swizzled layout, with an example of 8-element index groups and 4-byte elements. Index 9,
    // offset 6, stride 16 give row = 1 * 16 + 1 * 4 = 20. The address is then 20 * 8 + 1 * 4 + 2 =
    // 166.
    if (buffer.swizzle_enable) {
        const u32 index_stride = 8u << buffer.index_stride;
        const u32 element_size = 2u << buffer.element_size;
        const U32 index_msb = ir.IDiv(index, ir.Imm32(index_stride));
        const U32 index_lsb = ir.IMod(index, ir.Imm32(index_stride));
        const U32 offset_msb = ir.IDiv(offset, ir.Imm32(element_size));
        const U32 offset_lsb = ir.IMod(offset, ir.Imm32(element_size));
        const U32 row{ir.IAdd(U32{ir.IMul(index_msb, ir.Imm32(stride))},
                              U32{ir.IMul(offset_msb, ir.Imm32(element_size))})};
        address = U32{ir.IAdd(U32{ir.IAdd(U32{ir.IMul(row, ir.Imm32(index_stride))},
                                          U32{ir.IMul(index_lsb, ir.Imm32(element_size))})},
                              offset_lsb)};
    } else {
        address = U32{ir.IAdd(U32{ir.IMul(index, ir.Imm32(stride))}, offset)};
    }
    // Byte-addressed accesses keep the byte address; all others are converted to units. Example:
    // 166 >> 2 = 41.
    if (!byte_address) {
        address = U32{ir.ShiftRightLogical(address, ir.Imm32(shift))};
    }
    return address;
}

void ResourcePatchingPass(Info& info, const DiscoveredResources& resources,
                          const Profile& profile) {
    // The images the shader writes or updates, which reads at a level must not read through.
    boost::container::small_vector<ImageResource, 4> written;
    // Only a device without load and store at a level sets mip modes. With level support the list
    // stays empty, and every read keeps mode 0.
    if (!profile.has_image_load_store_lod) {
        for (const ResourceDiscovery& rec : resources) {
            Inst& inst = *rec.inst;
            const Opcode op = inst.GetOpcode();
            if (IsImageInstruction(inst) && (op == Opcode::ImageWrite || IsImageAtomic(op))) {
                // Every write is collected before any slot is assigned, so a read earlier in
                // record order still sees a later write of its image.
                written.push_back(DescribeImage(inst, rec, info, profile));
            }
        }
    }
    // First walk: slots, in record order.
    for (const ResourceDiscovery& rec : resources) {
        // The first walk assigns every slot before any operand is rewritten, because buffer
        // address calculation and image unpacking look up records by slot.
        Inst& inst = *rec.inst;
        if (IsBufferInstruction(inst)) {
            PatchBufferSlot(inst, rec.sharp, info, profile);
        } else if (IsImageInstruction(inst)) {
            // Each record is handled as a buffer or as an image; data-ring records are left for
            // the second walk.
            PatchImageSlot(inst, rec, info, profile, std::span{written.data(), written.size()});
        }
    }
    // Second walk: addresses and operands.
    std::optional<u32> gds_slot;
    for (const ResourceDiscovery& rec : resources) {
        Inst& inst = *rec.inst;
        // Records whose instruction has been turned into Void are skipped.
        if (inst.GetOpcode() == Opcode::Void) {
            continue; // an FMask instruction replaced by constants
        }
        if (IsBufferInstruction(inst)) {
            PatchBufferArgs(inst, info);
        } else if (IsImageInstruction(inst)) {
            // PatchImageArgs reads the slot from operand 0, so it runs only where the first walk
            // stored an immediate there.
            if (inst.Arg(0).IsImmediate()) {
                PatchImageArgs(inst, info);
            }
        } else if (IsDataRingInstruction(inst)) {
            // Global-data-share accesses are turned into accesses to one shared buffer slot.
            PatchDataRing(inst, info, gds_slot);
        }
    }
}

} // namespace Shader::Optimization
