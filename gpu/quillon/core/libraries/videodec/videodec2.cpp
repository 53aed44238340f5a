/*
 * Implements the second-generation video decoder entries on FFmpeg. CreateDecoder builds a
 * VdecDecoder holding a codec context, plus a scaler once a non-NV12 picture arrives;
 * DeleteDecoder frees it. Decode sends one access unit and then tries to receive one picture.
 * Flush sends the end-of-stream marker and receives one held picture. Both reach Deliver through
 * ReceiveAndDeliver, which converts the picture to NV12, copies it into the game's frame buffer,
 * fills the output record, writes the picture-information record right after the picture and
 * registers the buffer with VtMovie. GetPictureInfo later finds that record through the output
 * record's address and size, so it needs the output of a call that delivered a picture.
 */
#include "core/libraries/videodec/videodec2.h"

#include <algorithm>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include "common/log.h"
#include "core/libraries/videodec/nv12.h"
#include "core/libraries/videodec/vt_movie.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Videodec2 {

namespace {

constexpr const char* kLog = "Lib.Vdec2";

// Result codes returned to the game; 0 means success.
constexpr s32 kErrFatal = static_cast<s32>(0x811D0100u);
constexpr s32 kErrStructSize = static_cast<s32>(0x811D0101u);
constexpr s32 kErrArgument = static_cast<s32>(0x811D0102u);
constexpr s32 kErrDecoderInstance = static_cast<s32>(0x811D0103u);
constexpr s32 kErrMemoryPointer = static_cast<s32>(0x811D0105u);
constexpr s32 kErrAccessUnitSize = static_cast<s32>(0x811D010Du);
constexpr s32 kErrAccessUnitPointer = static_cast<s32>(0x811D010Eu);
constexpr s32 kErrComputeConfig = static_cast<s32>(0x811D0200u);
constexpr s32 kErrComputePipe = static_cast<s32>(0x811D0201u);
constexpr s32 kErrComputeQueue = static_cast<s32>(0x811D0202u);

// Codec words written to the output record. GetPictureInfo compares against the H.264 word to pick
// the record size, so any other word is read as HEVC.
constexpr u32 kCodecWordAvc = 1;
constexpr u32 kCodecWordHevc = 0xEE049;

// One decoder instance; the game's decoder handle is a pointer to it. avc is set from the config
// at creation and on every delivery selects the record size, the crop offset and the codec word.
struct VdecDecoder {
    AVCodecContext* context = nullptr;
    SwsContext* scaler = nullptr;
    bool avc = true;

    // Deleting the instance, on a failed creation or in DeleteDecoder, releases the scaler and the
    // codec context it holds.
    ~VdecDecoder() {
        sws_freeContext(scaler);
        avcodec_free_context(&context);
    }
};

// The zeroed buffer keeps the text terminated; used to log FFmpeg error codes.
std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Copies bytes to any offset without needing the destination to be aligned for the value's type,
// since the record after the picture sits at an arbitrary byte offset.
void Store(void* base, std::size_t offset, const void* value, std::size_t size) {
    std::memcpy(static_cast<std::uint8_t*>(base) + offset, value, size);
}

// Converts a decoded picture to NV12 when it is in another format. Returns the picture
// to copy (the original or the converted one), or null on failure.
AVFrame* ToNv12(VdecDecoder& d, AVFrame* picture, AVFrame* converted) {
    // NV12 pictures are delivered as decoded; converted then stays unused and Deliver frees it.
    if (picture->format == AV_PIX_FMT_NV12) {
        return picture;
    }
    // Timestamps, the attached value and crop are copied so Deliver can read them from whichever
    // frame it is given; a negative dts becomes 0.
    converted->format = AV_PIX_FMT_NV12;
    converted->width = picture->width;
    converted->height = picture->height;
    converted->pts = picture->pts;
    converted->pkt_dts = picture->pkt_dts < 0 ? 0 : picture->pkt_dts;
    converted->sample_aspect_ratio = picture->sample_aspect_ratio;
    converted->crop_left = picture->crop_left;
    converted->crop_right = picture->crop_right;
    converted->crop_top = picture->crop_top;
    converted->crop_bottom = picture->crop_bottom;
    converted->reordered_opaque = picture->reordered_opaque;
    // Alignment 0 lets FFmpeg choose the line alignment.
    int result = av_frame_get_buffer(converted, 0);
    if (result >= 0) {
        // The scaler is created once, from the first picture that needs converting, and is kept
        // for every later picture of the same decoder.
        if (d.scaler == nullptr) {
            d.scaler = sws_getContext(picture->width, picture->height,
                                      static_cast<AVPixelFormat>(picture->format), picture->width,
                                      picture->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                      nullptr, nullptr);
        }
        // sws_scale returns the rows written, non-negative on success, so one negative check
        // covers buffer allocation, scaler creation and scaling.
        result = d.scaler != nullptr
                     ? sws_scale(d.scaler, picture->data, picture->linesize, 0, picture->height,
                                 converted->data, converted->linesize)
                     : AVERROR(EINVAL);
    }
    if (result < 0) {
        LOG_ERROR(kLog, "Could not convert to NV12: {}", ErrorText(result));
        return nullptr;
    }
    return converted;
}

// Steps 7 to 12 of a decode: the picture into the frame buffer, the output record and
// the picture information after the picture.
s32 Deliver(VdecDecoder& d, AVFrame* picture, OrbisVideodec2FrameBuffer* frame_buffer,
            OrbisVideodec2OutputInfo* output) {
    // Interlaced pictures are only logged; they are still delivered as one frame.
    if (picture->interlaced_frame) {
        LOG_ERROR(kLog, "Interlaced video output is not suported.");
    }
    AVFrame* converted = av_frame_alloc();
    if (converted == nullptr) {
        LOG_ERROR(kLog, "Failed to allocate frame");
        return kErrFatal;
    }
    // Every path below frees converted before returning; the decoded picture itself is freed by
    // the caller.
    AVFrame* nv12 = ToNv12(d, picture, converted);
    if (nv12 == nullptr) {
        av_frame_free(&converted);
        return kErrFatal;
    }
    const u32 info_size = d.avc ? kAvcPictureInfoSize : kHevcPictureInfoSize;
    const auto width = static_cast<u32>(nv12->width);
    const auto height = static_cast<u32>(nv12->height);
    // Example: a 1920 x 1080 picture gives pitch 1920, rows 1088 and size 1920 x 1088 x 3 / 2 =
    // 3,133,440 bytes, so an H.264 record occupies bytes 3,133,440 to 3,133,559 of the buffer.
    const Libraries::Videodec::Nv12Layout layout = Libraries::Videodec::LayoutOf(width, height);
    auto* buffer = reinterpret_cast<std::uint8_t*>(frame_buffer->frameBuffer);
    // The record's bytes are held back from the space given to the copy, so a successful copy
    // always leaves room for the record after the picture. A buffer no larger than the record
    // gives a room of 0.
    const u64 room =
        frame_buffer->frameBufferSize > info_size ? frame_buffer->frameBufferSize - info_size : 0;
    // The picture and its information must fit the game's frame buffer: nothing is
    // written past its end.
    if (!Libraries::Videodec::CopyNV12Data(buffer, room, nv12)) {
        LOG_ERROR(kLog, "Frame buffer of {} bytes cannot hold a {}x{} picture and its information",
                  frame_buffer->frameBufferSize, width, height);
        av_frame_free(&converted);
        return kErrFatal;
    }
    // Registered only after a successful copy, with the game's full buffer size; the unrounded
    // picture size is then published for the graphics side.
    const u64 address = frame_buffer->frameBuffer;
    VtMovie::RegisterFrameBuffer(address, frame_buffer->frameBufferSize);
    VtMovie::PublishPictureSize(address, width, height);

    frame_buffer->isAccepted = 1;
    output->isValid = 1;
    output->isErrorFrame = 0;
    output->pictureCount = 1;
    output->codecType = d.avc ? kCodecWordAvc : kCodecWordHevc;
    // frameWidth rounds to 16 while framePitch rounds to 64: a 1000-pixel-wide picture reports
    // width 1008 and pitch 1024.
    output->frameWidth = (width + 15) & ~15u;
    output->framePitch = layout.pitch;
    output->frameHeight = layout.rows;
    output->frameBuffer = address;
    // frameBufferSize is the picture's size, not the game's buffer size, so GetPictureInfo finds
    // the record at frameBuffer + frameBufferSize.
    output->frameBufferSize = layout.size;
    // The two trailing fields exist only in the 56-byte form, so a 48-byte record is not written
    // past its end.
    if (output->thisSize == 56) {
        output->frameFormat = 0;
        output->framePitchInBytes = layout.pitch;
    }
    // The picture information, right after the picture.
    std::uint8_t* info = buffer + layout.size;
    // The record is zeroed first so every field not set here reads as 0; byte 8 is set to 1.
    std::memset(info, 0, info_size);
    info[8] = 1;
    const u64 pts = static_cast<u64>(nv12->pts);
    const u64 dts = static_cast<u64>(nv12->pkt_dts < 0 ? 0 : nv12->pkt_dts);
    const u64 attached = static_cast<u64>(nv12->reordered_opaque);
    // pts at offset 16, dts at 24 and the game's attached value at 32, each 8 bytes.
    Store(info, 16, &pts, 8);
    Store(info, 24, &dts, 8);
    Store(info, 32, &attached, 8);
    // Crop right and bottom are the padding added by rounding: 1920 x 1080 gives {0, 0, 0, 8},
    // 1000 x 720 gives {0, 24, 0, 0}. The 16 bytes go to offset 56 for H.264 or 168 for HEVC,
    // ending at 72 and 184, inside the 120- and 184-byte records.
    const u32 crop[4] = {0, layout.pitch - width, 0, layout.rows - height};
    Store(info, d.avc ? 56 : 168, crop, sizeof(crop));
    av_frame_free(&converted);
    return 0;
}

// Output records are accepted in either size; Flush and GetPictureInfo check this.
bool OutputSizeOk(const OrbisVideodec2OutputInfo* output) {
    return output->thisSize == 48 || output->thisSize == 56;
}

// Marks that no picture was delivered. Callers run it after their argument checks, so earlier
// failures leave the game's records untouched, while every later return, including the no-picture
// case, leaves them cleared unless Deliver succeeds.
void ClearOutput(OrbisVideodec2FrameBuffer* frame_buffer, OrbisVideodec2OutputInfo* output) {
    frame_buffer->isAccepted = 0;
    output->isValid = 0;
    output->pictureCount = 0;
}

// Receives at most one picture per call. EAGAIN (more input needed) and EOF (fully drained) both
// return 0 with the records still cleared, which is how the game learns that no picture came out.
s32 ReceiveAndDeliver(VdecDecoder& d, OrbisVideodec2FrameBuffer* frame_buffer,
                      OrbisVideodec2OutputInfo* output) {
    AVFrame* picture = av_frame_alloc();
    if (picture == nullptr) {
        LOG_ERROR(kLog, "Failed to allocate frame");
        return kErrFatal;
    }
    const int result = avcodec_receive_frame(d.context, picture);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        LOG_TRACE(kLog, "AVERROR_EOF or AVERROR(EAGAIN)");
        av_frame_free(&picture);
        return 0;
    }
    if (result < 0) {
        LOG_ERROR(kLog, "Error receiving frame from decoder: {}", result);
        av_frame_free(&picture);
        return kErrFatal;
    }
    const s32 delivered = Deliver(d, picture, frame_buffer, output);
    av_frame_free(&picture);
    return delivered;
}

// Rounds up to a multiple: RoundUp(1080, 16) = 1088, RoundUp(1920, 64) = 1920.
u32 RoundUp(u32 value, u32 multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

// Reports a fixed 16 MiB need and no address. The memory the game then supplies is used only as
// the compute-queue handle.
s32 sceVideodec2QueryComputeMemoryInfo(OrbisVideodec2ComputeMemoryInfo* info) {
    LOG_INFO(kLog, "called");
    if (info == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (info->thisSize != sizeof(OrbisVideodec2ComputeMemoryInfo)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    info->cpuGpuMemorySize = 16 * 1024 * 1024;
    info->cpuGpuMemory = 0;
    return 0;
}

// Checks run in a fixed order: null pointers, struct sizes, reserved fields, pipe id under 5,
// queue id under 8, then the memory address. The first failing check decides the code. No queue is
// made; the handle is the game's memory address.
s32 sceVideodec2AllocateComputeQueue(const OrbisVideodec2ComputeConfigInfo* config,
                                     const OrbisVideodec2ComputeMemoryInfo* memory, void** queue) {
    LOG_WARNING(kLog, "called");
    if (config == nullptr || memory == nullptr || queue == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (config->thisSize != sizeof(OrbisVideodec2ComputeConfigInfo) ||
        memory->thisSize != sizeof(OrbisVideodec2ComputeMemoryInfo)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    if (config->reserved0 != 0 || config->reserved1 != 0) {
        LOG_ERROR(kLog, "Invalid compute config");
        return kErrComputeConfig;
    }
    if (config->computePipeId >= 5) {
        LOG_ERROR(kLog, "Invalid compute pipe id");
        return kErrComputePipe;
    }
    if (config->computeQueueId >= 8) {
        LOG_ERROR(kLog, "Invalid compute queue id");
        return kErrComputeQueue;
    }
    if (memory->cpuGpuMemory == 0) {
        LOG_ERROR(kLog, "Invalid memory pointer");
        return kErrMemoryPointer;
    }
    *queue = reinterpret_cast<void*>(memory->cpuGpuMemory);
    return 0;
}

// Nothing to release, as allocation created nothing.
s32 sceVideodec2ReleaseComputeQueue(void* queue) {
    LOG_INFO(kLog, "called");
    return 0;
}

s32 sceVideodec2QueryDecoderMemoryInfo(const OrbisVideodec2DecoderConfigInfo* config,
                                       OrbisVideodec2DecoderMemoryInfo* memory) {
    LOG_INFO(kLog, "called");
    if (config == nullptr || memory == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (config->thisSize != sizeof(OrbisVideodec2DecoderConfigInfo) ||
        memory->thisSize != sizeof(OrbisVideodec2DecoderMemoryInfo)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    // Picture size for the estimate: the configured maximum when both values are positive,
    // otherwise 3840 x 2160 for level 150 or more, otherwise 1920 x 1080.
    u32 width = 1920;
    u32 height = 1080;
    if (config->maxFrameWidth > 0 && config->maxFrameHeight > 0) {
        width = static_cast<u32>(config->maxFrameWidth);
        height = static_cast<u32>(config->maxFrameHeight);
    } else if (config->maxLevel >= 150) {
        width = 3840;
        height = 2160;
    }
    // All three memory kinds are reported as 16 MiB with no address; CreateDecoder checks only
    // this record's size and uses none of them.
    memory->cpuMemorySize = memory->gpuMemorySize = memory->cpuGpuMemorySize = 16 * 1024 * 1024;
    memory->cpuMemory = memory->gpuMemory = memory->cpuGpuMemory = 0;
    // The NV12 layout's size plus 16384 bytes, which exceeds either picture-information record.
    // Example: 1920 x 1080 gives 1920 x 1088 x 3 / 2 + 16384 = 3,149,824, and 3840 x 2160 gives
    // 12,441,600 + 16384 = 12,457,984. The u64 operand keeps the product from wrapping.
    memory->maxFrameBufferSize = u64{RoundUp(width, 64)} * RoundUp(height, 16) * 3 / 2 + 16384;
    memory->frameBufferAlignment = 256;
    return 0;
}

s32 sceVideodec2CreateDecoder(const OrbisVideodec2DecoderConfigInfo* config,
                              const OrbisVideodec2DecoderMemoryInfo* memory, void** decoder) {
    LOG_INFO(kLog, "called");
    if (config == nullptr || memory == nullptr || decoder == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (config->thisSize != sizeof(OrbisVideodec2DecoderConfigInfo) ||
        memory->thisSize != sizeof(OrbisVideodec2DecoderMemoryInfo)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    // nothrow new, so an allocation failure becomes the fatal code rather than an exception
    // reaching the game.
    auto* d = new (std::nothrow) VdecDecoder();
    if (d == nullptr) {
        return kErrFatal;
    }
    // Only codec type 1 selects H.264; every other value selects HEVC.
    d->avc = config->codecType == 1;
    const AVCodec* codec = avcodec_find_decoder(d->avc ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (codec == nullptr) {
        LOG_ERROR(kLog, "No decoder for {}", d->avc ? "H.264" : "HEVC");
        delete d;
        return kErrFatal;
    }
    d->context = avcodec_alloc_context3(codec);
    if (d->context == nullptr) {
        delete d;
        return kErrFatal;
    }
    // The configured maximum size is given to the context before opening; zero or negative values
    // are passed as they are.
    d->context->width = config->maxFrameWidth;
    d->context->height = config->maxFrameHeight;
    // FFmpeg of this release carries a per-packet value to its frame through the
    // context's reordered opaque value (what later releases call copying the opaque).
    const int opened = avcodec_open2(d->context, codec, nullptr);
    // Each failure after allocation deletes the instance, so the handle is written only on
    // success.
    if (opened < 0) {
        LOG_ERROR(kLog, "Could not open the decoder: {}", ErrorText(opened));
        delete d;
        return kErrFatal;
    }
    *decoder = d;
    return 0;
}

// The handle must be one returned by CreateDecoder and not yet deleted; null is the only case
// rejected.
s32 sceVideodec2DeleteDecoder(void* decoder) {
    LOG_INFO(kLog, "called");
    if (decoder == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrDecoderInstance;
    }
    delete static_cast<VdecDecoder*>(decoder);
    return 0;
}

s32 sceVideodec2Decode(void* decoder, const OrbisVideodec2InputData* input,
                       OrbisVideodec2FrameBuffer* frame_buffer, OrbisVideodec2OutputInfo* output) {
    LOG_TRACE(kLog, "called");
    // Stamped before any check, so every call, even a rejected one, updates the last-decode time
    // kept in VtMovie.
    VtMovie::last_decode_ns.store(VtMovie::Now(), std::memory_order_relaxed);
    if (decoder == nullptr) {
        LOG_ERROR(kLog, "Invalid decoder instance");
        return kErrDecoderInstance;
    }
    if (frame_buffer == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    // The buffer is registered before the remaining checks, so it reaches VtMovie even when this
    // call fails later.
    if (frame_buffer->frameBuffer != 0) {
        VtMovie::RegisterFrameBuffer(frame_buffer->frameBuffer, frame_buffer->frameBufferSize);
    }
    if (input == nullptr || output == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (input->thisSize != sizeof(OrbisVideodec2InputData) ||
        frame_buffer->thisSize != sizeof(OrbisVideodec2FrameBuffer)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    auto& d = *static_cast<VdecDecoder*>(decoder);
    ClearOutput(frame_buffer, output);
    if (input->auPointer == 0) {
        LOG_ERROR(kLog, "ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_POINTER");
        return kErrAccessUnitPointer;
    }
    if (input->auSize == 0) {
        LOG_ERROR(kLog, "ORBIS_VIDEODEC2_ERROR_ACCESS_UNIT_SIZE");
        return kErrAccessUnitSize;
    }
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        LOG_ERROR(kLog, "Failed to allocate packet");
        return kErrFatal;
    }
    // The packet points straight at the game's access unit; pts and dts come from the input
    // unchanged.
    packet->data = reinterpret_cast<std::uint8_t*>(input->auPointer);
    packet->size = static_cast<int>(static_cast<u32>(input->auSize));
    packet->pts = static_cast<int64_t>(input->ptsData);
    packet->dts = static_cast<int64_t>(input->dtsData);
    // The attached value is set on the context just before sending, so it travels with this packet
    // to the picture it produces and returns at offset 32 of the record.
    d.context->reordered_opaque = static_cast<int64_t>(input->attachedData);
    int sent = avcodec_send_packet(d.context, packet);
    // EOF here means an earlier Flush put the decoder into draining mode. Flushing the buffers
    // reopens it, so decoding resumes with this same packet.
    if (sent == AVERROR_EOF) {
        avcodec_flush_buffers(d.context);
        sent = avcodec_send_packet(d.context, packet);
    }
    av_packet_free(&packet);
    if (sent < 0) {
        LOG_ERROR(kLog, "Error sending packet to decoder: {}", sent);
        return kErrFatal;
    }
    // One send, then one receive. Pictures the decoder holds back are delivered by later Decode or
    // Flush calls.
    return ReceiveAndDeliver(d, frame_buffer, output);
}

s32 sceVideodec2Flush(void* decoder, OrbisVideodec2FrameBuffer* frame_buffer,
                      OrbisVideodec2OutputInfo* output) {
    LOG_INFO(kLog, "called");
    if (decoder == nullptr) {
        LOG_ERROR(kLog, "Invalid decoder instance");
        return kErrDecoderInstance;
    }
    if (frame_buffer == nullptr || output == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (frame_buffer->thisSize != sizeof(OrbisVideodec2FrameBuffer) || !OutputSizeOk(output)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    auto& d = *static_cast<VdecDecoder*>(decoder);
    ClearOutput(frame_buffer, output);
    // The null packet starts draining, and its result is not checked. Each Flush then delivers at
    // most one held picture; once all are out the receive reports EOF and the call returns 0 with
    // no picture.
    avcodec_send_packet(d.context, nullptr);
    return ReceiveAndDeliver(d, frame_buffer, output);
}

s32 sceVideodec2Reset(void* decoder) {
    LOG_INFO(kLog, "called");
    if (decoder == nullptr) {
        LOG_ERROR(kLog, "Invalid decoder instance");
        return kErrDecoderInstance;
    }
    // Drops queued input and held pictures without checking any record; the scaler is kept.
    avcodec_flush_buffers(static_cast<VdecDecoder*>(decoder)->context);
    return 0;
}

s32 sceVideodec2GetPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info,
                               void* second) {
    LOG_TRACE(kLog, "called");
    if (output == nullptr) {
        LOG_ERROR(kLog, "Invalid arguments");
        return kErrArgument;
    }
    if (!OutputSizeOk(output)) {
        LOG_ERROR(kLog, "Invalid struct size");
        return kErrStructSize;
    }
    // Having no picture yet counts as success, with nothing copied.
    if (output->pictureCount == 0) {
        LOG_ERROR(kLog, "No picture info available");
        return 0;
    }
    if (picture_info != nullptr) {
        // The game's record names its own size; never copy more than the record after
        // the picture holds.
        const u32 record =
            output->codecType == kCodecWordAvc ? kAvcPictureInfoSize : kHevcPictureInfoSize;
        // The first 8 bytes of the game's record hold its size and are left unchanged. Bytes from
        // offset 8 up to the smaller of that size and the stored record are copied from the same
        // offsets. Example: an H.264 output with a game size of 120 copies 112 bytes, and an HEVC
        // output with a size of 200 copies 184 - 8 = 176. A size of 8 or less copies nothing.
        u64 size = 0;
        std::memcpy(&size, picture_info, sizeof(size));
        if (size > 8) {
            const u64 bytes = std::min<u64>(size, record) - 8;
            // The source is the record Deliver wrote after the picture, found from the output
            // record alone.
            const auto* source = reinterpret_cast<const std::uint8_t*>(output->frameBuffer) +
                                 output->frameBufferSize;
            std::memcpy(static_cast<std::uint8_t*>(picture_info) + 8, source + 8, bytes);
        }
    }
    return 0;
}

// Both typed getters share one body; the record size follows the output's codec word, not which
// getter is called.
s32 sceVideodec2GetAvcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info) {
    return sceVideodec2GetPictureInfo(output, picture_info, nullptr);
}

s32 sceVideodec2GetHevcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info) {
    return sceVideodec2GetPictureInfo(output, picture_info, nullptr);
}

// Binds each library entry to its symbol; every row is passed unchanged, with a fixed 0 as the
// fourth argument.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Row {
        const char* nid;
        const char* library;
        const char* module;
        const void* function;
    };
    const Row rows[] = {
        {"RnDibcGCPKw", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2QueryComputeMemoryInfo)},
        {"eD+X2SmxUt4", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2AllocateComputeQueue)},
        {"UvtA3FAiF4Y", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2ReleaseComputeQueue)},
        {"qqMCwlULR+E", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2QueryDecoderMemoryInfo)},
        {"CNNRoRYd8XI", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2CreateDecoder)},
        {"jwImxXRGSKA", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2DeleteDecoder)},
        {"852F5+q6+iM", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2Decode)},
        {"l1hXwscLuCY", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2Flush)},
        {"wJXikG6QFN8", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2Reset)},
        {"NtXRa3dRzU0", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2GetPictureInfo)},
        {"kjrLbcyhEiw", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2GetAvcPictureInfo)},
        {"7M+1UFqWOAI", "libSceVideodec2", "libSceVideodec2",
         reinterpret_cast<const void*>(&sceVideodec2GetHevcPictureInfo)},
    };
    for (const Row& r : rows) {
        sym->AddSymbol(r.nid, r.library, r.module, 0, r.function);
    }
}

} // namespace Libraries::Videodec2
