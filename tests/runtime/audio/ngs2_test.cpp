// The NGS2 mixer: handles checked against the registry, parameter and event errors,
// sampler voices rendered against a NumPy reference (PCM formats, resampling with
// pitch, matrix routing, the stop fade), the render-buffer rules, voice endings and
// mixing-rack order, and ATRAC9 blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/audio/ngs2.h"
#include "tests/runtime/audio/atrac9_frames.h"

namespace {

using namespace runtime::ngs2;

// Expected NGS2 error codes, cast from unsigned literals to keep their bit patterns.
constexpr std::int32_t kNullPointer = static_cast<std::int32_t>(0x804A0053u);
constexpr std::int32_t kBlocks = static_cast<std::int32_t>(0x804A0151u);
constexpr std::int32_t kPortIndex = static_cast<std::int32_t>(0x804A0200u);
constexpr std::int32_t kBufferInfo = static_cast<std::int32_t>(0x804A0206u);
constexpr std::int32_t kNotSystem = static_cast<std::int32_t>(0x804A0230u);
constexpr std::int32_t kRackId = static_cast<std::int32_t>(0x804A0260u);
constexpr std::int32_t kNotRack = static_cast<std::int32_t>(0x804A0261u);
constexpr std::int32_t kNotVoice = static_cast<std::int32_t>(0x804A0300u);
constexpr std::int32_t kVoiceIndex = static_cast<std::int32_t>(0x804A0302u);
constexpr std::int32_t kEvent = static_cast<std::int32_t>(0x804A0303u);

// Writes the raw bytes of value at offset, first growing the vector if it is too short. The bytes
// are in host order.
template <typename T>
void Put(std::vector<std::uint8_t>& v, std::size_t offset, T value) {
    if (v.size() < offset + sizeof(T)) {
        v.resize(offset + sizeof(T));
    }
    std::memcpy(v.data() + offset, &value, sizeof(T));
}

// A parameter list as the game builds it.
class Params {
public:
    // Each entry is an 8-byte header, then the data padded to a multiple of 8. The header holds a
    // 16-bit size (8 plus the unpadded data), a 16-bit offset to the next entry (0 for the last)
    // and a 32-bit id. Adding an entry patches the previous header's offset. For example, a first
    // entry with 4 data bytes has size 12 and is padded to 16, so its offset becomes 16.
    Params& Add(std::uint32_t id, const std::vector<std::uint8_t>& data) {
        const std::size_t start = bytes.size();
        if (last != SIZE_MAX) {
            const auto next = static_cast<std::int16_t>(start - last);
            std::memcpy(bytes.data() + last + 2, &next, 2);
        }
        Put<std::uint16_t>(bytes, start, static_cast<std::uint16_t>(8 + data.size()));
        Put<std::int16_t>(bytes, start + 2, 0);
        Put<std::uint32_t>(bytes, start + 4, id);
        bytes.insert(bytes.end(), data.begin(), data.end());
        bytes.resize((bytes.size() + 7) / 8 * 8, 0);
        last = start;
        return *this;
    }
    const void* Data() const {
        return bytes.data();
    }

private:
    std::vector<std::uint8_t> bytes;
    // SIZE_MAX means no entry has been added yet, so there is no offset to patch.
    std::size_t last = SIZE_MAX;
};

// Concatenates the raw bytes of each argument in order, with no padding between them. Pack(2u, 3u,
// uint64) is 16 bytes.
template <typename... T>
std::vector<std::uint8_t> Pack(T... values) {
    std::vector<std::uint8_t> out;
    (
        [&] {
            const std::size_t at = out.size();
            out.resize(at + sizeof(values));
            std::memcpy(out.data() + at, &values, sizeof(values));
        }(),
        ...);
    return out;
}

// In these tests, offset counts bytes from the data pointer, size is in bytes, and repeat is the
// number of extra passes: 2 plays a block three times.
struct Block {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t repeat;
    std::uint32_t skip;
    std::uint32_t samples;
    std::uint32_t reserved;
    std::uint64_t user;
};
static_assert(sizeof(Block) == 32);

// Parameter id 6 carries one event code. These tests use 0 to start, 1 to stop, 4 to pause and 5
// to resume. Codes 6 and 9 are refused with kEvent.
Params Event(std::uint32_t e) {
    Params p;
    p.Add(6, Pack(e));
    return p;
}

class Ngs2 : public ::testing::Test {
protected:
    // The system option holds the name at offset 8, the grain of 256 frames at 32 and the rate of
    // 48000 at 36. These match the grain and system_rate given to the reference script.
    void SetUp() override {
        SetSaveProbeForTest([] { return 0; });
        std::vector<std::uint8_t> option(64, 0);
        std::memcpy(option.data() + 8, "Main", 4);
        Put<std::uint32_t>(option, 32, 256);
        Put<std::uint32_t>(option, 36, 48000);
        ASSERT_EQ(sceNgs2SystemCreate(option.data(), info, &system), 0);
    }
    void TearDown() override {
        if (system != nullptr) {
            EXPECT_EQ(sceNgs2SystemDestroy(system, nullptr), 0);
        }
        SetSaveProbeForTest(nullptr);
    }
    // The rack option holds the name at offset 8 and the voice count at 32. Ids 0x0FFF and 0x5000
    // are refused.
    void* Rack(std::uint32_t id, std::uint32_t voices, const char* name = "") {
        std::vector<std::uint8_t> option(64, 0);
        std::memcpy(option.data() + 8, name, std::strlen(name));
        Put<std::uint32_t>(option, 32, voices);
        void* rack = nullptr;
        EXPECT_EQ(sceNgs2RackCreate(system, id, option.data(), info, &rack), 0);
        return rack;
    }
    void* Voice(void* rack, std::uint32_t index = 0) {
        void* voice = nullptr;
        EXPECT_EQ(sceNgs2RackGetVoiceHandle(rack, index, &voice), 0);
        return voice;
    }
    std::int32_t Control(void* voice, const Params& p) {
        return sceNgs2VoiceControl(voice, p.Data());
    }
    // Id 5 carries the port, a zero word and the destination handle as 64 bits. A destination that
    // is not a live voice leaves the port empty.
    void Patch(void* from, std::uint32_t port, void* to) {
        Params p;
        p.Add(5, Pack(port, 0u, reinterpret_cast<std::uint64_t>(to)));
        ASSERT_EQ(Control(from, p), 0);
    }
    // Id 0x10000000 carries the sample type, channel count, source rate and a configuration word,
    // which only the ATRAC9 type uses here.
    void Setup(void* voice, std::uint32_t type, std::uint32_t channels, std::uint32_t rate,
               std::uint32_t config = 0) {
        Params p;
        p.Add(0x10000000, Pack(type, channels, rate, config));
        ASSERT_EQ(Control(voice, p), 0);
    }
    // Id 0x10000001 carries the data address, flags, block count and block array address. Flag 1
    // adds to a queue that already holds blocks.
    std::int32_t Blocks(void* voice, const void* data, const std::vector<Block>& blocks,
                        std::uint32_t flags = 0) {
        Params p;
        p.Add(0x10000001, Pack(reinterpret_cast<std::uint64_t>(data), flags,
                               static_cast<std::uint32_t>(blocks.size()),
                               reinterpret_cast<std::uint64_t>(blocks.data())));
        return Control(voice, p);
    }
    // The fill of 0xFFFF shows a call that does not write the flags.
    std::uint32_t Flags(void* voice) {
        std::uint32_t flags = 0xFFFF;
        EXPECT_EQ(sceNgs2VoiceGetStateFlags(voice, &flags), 0);
        return flags;
    }
    // Renders one grain into a float buffer of the given channel count.
    std::vector<float> Render(std::uint32_t channels, std::uint32_t frames = 256) {
        // Fills the buffer with 99.0 so unwritten samples show. The record gives address, byte
        // size, sample type 0x18 (little-endian float in EncodePcm) and channel count.
        std::vector<float> out(static_cast<std::size_t>(channels) * frames, 99.0f);
        RenderBufferInfo b{reinterpret_cast<std::uint64_t>(out.data()), out.size() * 4, 0x18,
                           channels};
        EXPECT_EQ(sceNgs2SystemRender(system, &b, 1), 0);
        return out;
    }
    // The buffer information record. A first byte of 1 is accepted, while all-zero and null
    // records are refused with kBufferInfo.
    std::uint8_t info[64] = {1};
    void* system = nullptr;
};

TEST_F(Ngs2, HandlesAreCheckedAgainstTheRegistry) {
    std::uint8_t out[64];
    // With a null option the system buffer size written at offset 8 is 0x4000.
    EXPECT_EQ(sceNgs2SystemQueryBufferSize(nullptr, out), 0);
    std::uint64_t size;
    std::memcpy(&size, out + 8, 8);
    EXPECT_EQ(size, 0x4000u);
    EXPECT_EQ(sceNgs2RackQueryBufferSize(0x1000, nullptr, nullptr), kNullPointer);
    // Addresses that are no live record are refused without being read.
    void* const bogus[] = {nullptr, reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(~0ull),
                           out};
    std::uint32_t flags;
    for (void* h : bogus) {
        EXPECT_EQ(sceNgs2SystemRender(h, nullptr, 0), kNotSystem);
        EXPECT_EQ(sceNgs2SystemDestroy(h, nullptr), kNotSystem);
        EXPECT_EQ(sceNgs2RackDestroy(h, nullptr), kNotRack);
        EXPECT_EQ(sceNgs2VoiceControl(h, Event(0).Data()), kNotVoice);
        EXPECT_EQ(sceNgs2VoiceGetStateFlags(h, &flags), kNotVoice);
    }
    void* rack = Rack(0x1000, 2);
    void* voice = Voice(rack, 1);
    // A rack is not a system nor a voice, and the other way round.
    EXPECT_EQ(sceNgs2SystemRender(rack, nullptr, 0), kNotSystem);
    EXPECT_EQ(sceNgs2VoiceGetStateFlags(rack, &flags), kNotVoice);
    EXPECT_EQ(sceNgs2RackDestroy(voice, nullptr), kNotRack);
    EXPECT_EQ(sceNgs2RackDestroy(system, nullptr), kNotRack);
    // Destroyed handles are gone.
    void* other = Rack(0x3000, 1);
    void* master = Voice(other);
    Patch(voice, 0, master);
    std::uint8_t port[24];
    ASSERT_EQ(sceNgs2VoiceGetPortInfo(voice, 0, port, sizeof(port)), 0);
    std::uint64_t destination;
    std::memcpy(&destination, port + 16, 8);
    EXPECT_EQ(destination, reinterpret_cast<std::uint64_t>(master));
    // Destroying the rack makes its voice unknown and clears the destination of port 0 in the
    // other rack, which pointed into it.
    EXPECT_EQ(sceNgs2RackDestroy(other, nullptr), 0);
    EXPECT_EQ(sceNgs2VoiceGetStateFlags(master, &flags), kNotVoice);
    EXPECT_EQ(sceNgs2RackDestroy(other, nullptr), kNotRack);
    // ...and ports that led into the destroyed rack were cleared.
    ASSERT_EQ(sceNgs2VoiceGetPortInfo(voice, 0, port, sizeof(port)), 0);
    std::memcpy(&destination, port + 16, 8);
    EXPECT_EQ(destination, 0u);
    // A patch to anything but a live voice leaves the port without a destination.
    Patch(voice, 1, out);
    ASSERT_EQ(sceNgs2VoiceGetPortInfo(voice, 1, port, sizeof(port)), 0);
    std::memcpy(&destination, port + 16, 8);
    EXPECT_EQ(destination, 0u);
    // Rendering a system whose racks are gone still works.
    Render(2);
}

TEST_F(Ngs2, CreationAndParameterErrors) {
    void* rack = nullptr;
    std::uint8_t zero_info[64] = {};
    // Rack ids 0x0FFF and 0x5000 are outside the accepted range. An all-zero or null info record
    // gives kBufferInfo, and a null output pointer gives kNullPointer.
    EXPECT_EQ(sceNgs2RackCreate(system, 0x0FFF, nullptr, info, &rack), kRackId);
    EXPECT_EQ(sceNgs2RackCreate(system, 0x5000, nullptr, info, &rack), kRackId);
    EXPECT_EQ(sceNgs2RackCreate(system, 0x1000, nullptr, zero_info, &rack), kBufferInfo);
    EXPECT_EQ(sceNgs2RackCreate(system, 0x1000, nullptr, nullptr, &rack), kBufferInfo);
    EXPECT_EQ(sceNgs2RackCreate(system, 0x1000, nullptr, info, nullptr), kNullPointer);
    void* s = nullptr;
    EXPECT_EQ(sceNgs2SystemCreate(nullptr, zero_info, &s), kBufferInfo);
    EXPECT_EQ(sceNgs2SystemCreate(nullptr, info, nullptr), kNullPointer);
    // No option: one voice.
    ASSERT_EQ(sceNgs2RackCreate(system, 0x1000, nullptr, info, &rack), 0);
    void* voice = nullptr;
    EXPECT_EQ(sceNgs2RackGetVoiceHandle(rack, 1, &voice), kVoiceIndex);
    EXPECT_EQ(sceNgs2RackGetVoiceHandle(rack, 0, nullptr), kNullPointer);
    voice = Voice(rack);
    EXPECT_EQ(sceNgs2VoiceControl(voice, nullptr), kNullPointer);
    EXPECT_EQ(Control(voice, Event(6)), kEvent);
    Params port;
    // Id 2 carries a port index and a volume. Port 8 is past the voice's ports, and so is the
    // port-info query for 8.
    port.Add(2, Pack(8u, 1.0f));
    EXPECT_EQ(Control(voice, port), kPortIndex);
    std::uint8_t record[24];
    EXPECT_EQ(sceNgs2VoiceGetPortInfo(voice, 8, record, 24), kPortIndex);
    // Blocks: a null array with a count, and a queue that already holds 64.
    Params null_blocks;
    null_blocks.Add(0x10000001, Pack(std::uint64_t{0}, 0u, 1u, std::uint64_t{0}));
    EXPECT_EQ(Control(voice, null_blocks), kBlocks);
    // Sixty-four blocks are accepted. Adding one more with flag 1 fails, so a queue holds at most
    // 64.
    std::vector<Block> blocks(64, Block{0, 4, 0, 0, 0, 0, 0});
    std::uint8_t data[4] = {};
    EXPECT_EQ(Blocks(voice, data, blocks), 0);
    EXPECT_EQ(Blocks(voice, data, {Block{0, 4, 0, 0, 0, 0, 0}}, 1), kBlocks);
    // Parameters before a failing one stay applied; the list stops there.
    Params list;
    // The pitch is applied, event 9 fails, and the start (event 0) after it is never reached, so
    // the voice stays idle with flags 0.
    list.Add(0x10000005, Pack(2.0f)).Add(6, Pack(9u)).Add(6, Pack(0u));
    EXPECT_EQ(Control(voice, list), kEvent);
    EXPECT_EQ(Flags(voice), 0u);
    // Matrix information: zero-filled, count and levels as far as they fit.
    Params levels;
    const float values[3] = {0.5f, 0.25f, 0.125f};
    // Id 1 carries a matrix index, a level count and a pointer to the levels.
    levels.Add(1, Pack(2u, 3u, reinterpret_cast<std::uint64_t>(values)));
    ASSERT_EQ(Control(voice, levels), 0);
    std::uint8_t matrix[12];
    std::memset(matrix, 0xAA, sizeof(matrix));
    // Twelve bytes hold the count and the first two levels. The third level does not fit and is
    // left out.
    ASSERT_EQ(sceNgs2VoiceGetMatrixInfo(voice, 2, matrix, sizeof(matrix)), 0);
    std::uint32_t count;
    float first[2];
    std::memcpy(&count, matrix, 4);
    std::memcpy(first, matrix + 4, 8);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(first[0], 0.5f);
    EXPECT_EQ(first[1], 0.25f);
    std::memset(matrix, 0xAA, sizeof(matrix));
    // Matrix 4 was never set, so its record comes back all zero.
    ASSERT_EQ(sceNgs2VoiceGetMatrixInfo(voice, 4, matrix, sizeof(matrix)), 0);
    for (std::uint8_t b : matrix) {
        EXPECT_EQ(b, 0);
    }
}

// ---- rendering against the NumPy reference ----

struct ReferenceCase {
    // stop_grain is the grain before which the stop event is sent, and -1 means never. An empty
    // levels vector means no matrix is set.
    const char* name;
    std::uint32_t type;
    std::uint32_t channels;
    std::uint32_t rate;
    float pitch;
    std::uint32_t skip;
    std::uint32_t repeat;
    std::vector<float> levels; // empty: no matrix
    float volume;
    std::uint32_t master_channels;
    int stop_grain;
};

// Lets gtest print a case by its name.
void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

// 0x12 and 0x13 are 16-bit samples, scaled by 32767 and rounded, in little- and big-endian order.
// 0x14 and 0x15 are 24-bit samples scaled by 8388607. Any other type is a float: 0x18 keeps host
// byte order and the rest are reversed. For example, 0.5 becomes lrint(16383.5) = 16384, stored as
// 00 40 for type 0x12.
std::vector<std::uint8_t> EncodePcm(std::uint32_t type, const std::vector<float>& values) {
    std::vector<std::uint8_t> out;
    for (float v : values) {
        switch (type) {
        case 0x12:
        case 0x13: {
            const auto s = static_cast<std::int16_t>(std::lrint(v * 32767.0f));
            const std::uint8_t lo = static_cast<std::uint8_t>(s & 0xFF);
            const std::uint8_t hi = static_cast<std::uint8_t>((s >> 8) & 0xFF);
            out.push_back(type == 0x12 ? lo : hi);
            out.push_back(type == 0x12 ? hi : lo);
            break;
        }
        case 0x14:
        case 0x15: {
            const auto s = static_cast<std::int32_t>(std::lrint(v * 8388607.0f));
            const std::uint8_t b[3] = {static_cast<std::uint8_t>(s & 0xFF),
                                       static_cast<std::uint8_t>((s >> 8) & 0xFF),
                                       static_cast<std::uint8_t>((s >> 16) & 0xFF)};
            for (int i = 0; i < 3; ++i) {
                out.push_back(type == 0x14 ? b[i] : b[2 - i]);
            }
            break;
        }
        default: {
            std::uint8_t b[4];
            std::memcpy(b, &v, 4);
            for (int i = 0; i < 4; ++i) {
                out.push_back(type == 0x18 ? b[i] : b[3 - i]);
            }
            break;
        }
        }
    }
    return out;
}

class Ngs2Reference : public Ngs2, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(Ngs2Reference, SamplerMatchesNumpy) {
    const ReferenceCase& c = GetParam();
    constexpr int kGrains = 10;
    constexpr std::uint32_t kFrames = 1100;
    std::vector<float> samples(kFrames * c.channels);
    // Two sines with a per-channel phase, peaking at 0.6 + 0.3 = 0.9, so integer encoding never
    // overflows.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i / c.channels);
        samples[i] = static_cast<float>(0.6 * std::sin(t * 0.07 + (i % c.channels)) +
                                        0.3 * std::sin(t * 0.011));
    }
    const std::vector<std::uint8_t> pcm = EncodePcm(c.type, samples);
    void* sampler = Voice(Rack(0x1000, 1, "Sfx"));
    void* master = Voice(Rack(0x3000, 1));
    Setup(sampler, c.type, c.channels, c.rate);
    Params pitch;
    pitch.Add(0x10000005, Pack(c.pitch));
    ASSERT_EQ(Control(sampler, pitch), 0);
    Params master_channels;
    // Id 0x30000000 sets the mastering voice's channel count.
    master_channels.Add(0x30000000, Pack(c.master_channels));
    ASSERT_EQ(Control(master, master_channels), 0);
    Patch(sampler, 0, master);
    Params port;
    // Id 2 sets port 0's volume. When levels are given, id 1 fills matrix 1 with them, and id 3 is
    // sent with 0 and 1 in the same list.
    port.Add(2, Pack(0u, c.volume));
    if (!c.levels.empty()) {
        port.Add(1, Pack(1u, static_cast<std::uint32_t>(c.levels.size()),
                         reinterpret_cast<std::uint64_t>(c.levels.data())))
            .Add(3, Pack(0u, 1u));
    }
    ASSERT_EQ(Control(sampler, port), 0);
    // The block holds a few bytes of something else before the samples (its offset).
    std::vector<std::uint8_t> data(16, 0xEE);
    data.insert(data.end(), pcm.begin(), pcm.end());
    ASSERT_EQ(
        Blocks(sampler, data.data(),
               {Block{16, static_cast<std::uint32_t>(pcm.size()), c.repeat, c.skip, 0, 0, 7}}),
        0);
    ASSERT_EQ(Control(sampler, Event(0)), 0);
    ASSERT_EQ(Control(master, Event(0)), 0);
    std::vector<float> rendered;
    // Ten grains of 256 frames each. The stop event goes out before the grain numbered stop_grain
    // is rendered.
    for (int g = 0; g < kGrains; ++g) {
        if (g == c.stop_grain) {
            ASSERT_EQ(Control(sampler, Event(1)), 0);
        }
        const std::vector<float> grain = Render(c.master_channels);
        rendered.insert(rendered.end(), grain.begin(), grain.end());
    }
    // The reference.
    const std::string base = "/tmp/kv8_ngs2_" + std::to_string(getpid()) + "_" + c.name;
    {
        std::ofstream out(base + ".pcm", std::ios::binary);
        out.write(reinterpret_cast<const char*>(pcm.data()),
                  static_cast<std::streamsize>(pcm.size()));
        std::ofstream json(base + ".json");
        json << "{\"type\": " << c.type << ", \"channels\": " << c.channels
             << ", \"source_rate\": " << c.rate << ", \"system_rate\": 48000, \"grain\": 256"
             << ", \"grains\": " << kGrains << ", \"pitch\": " << c.pitch
             << ", \"skip\": " << c.skip << ", \"repeat\": " << c.repeat
             << ", \"volume\": " << c.volume << ", \"master_channels\": " << c.master_channels
             << ", \"stop_grain\": " << c.stop_grain << ", \"levels\": ";
        if (c.levels.empty()) {
            json << "null";
        } else {
            json << "[";
            for (std::size_t i = 0; i < c.levels.size(); ++i) {
                json << (i ? ", " : "") << c.levels[i];
            }
            json << "]";
        }
        json << "}";
    }
    const std::string command = std::string(KV8_PYTHON) + " " + KV8_TEST_SOURCE_DIR +
                                "/ngs2_reference.py " + base + ".json " + base + ".pcm " + base +
                                ".out";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(base + ".out", std::ios::binary);
    std::vector<float> expected(rendered.size());
    in.read(reinterpret_cast<char*>(expected.data()),
            static_cast<std::streamsize>(expected.size() * 4));
    // If the reference wrote fewer samples than were rendered, the read comes up short and the
    // test fails here.
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(expected.size() * 4));
    for (const char* suffix : {".pcm", ".json", ".out"}) {
        std::remove((base + suffix).c_str());
    }
    // Each sample must match within 1e-6. The energy check rules out a trivial match between two
    // near-silent outputs.
    double energy = 0;
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        ASSERT_NEAR(rendered[i], expected[i], 1e-6f) << "sample " << i;
        energy += rendered[i] * rendered[i];
    }
    EXPECT_GT(energy, 1.0);
    // When a stop was sent, the fade must have finished by the last grain, leaving the voice idle.
    if (c.stop_grain >= 0) {
        EXPECT_EQ(Flags(sampler), 0u); // the fade completed and the voice is idle
    }
}

INSTANTIATE_TEST_SUITE_P(
    Voices, Ngs2Reference,
    ::testing::Values(
        ReferenceCase{
            "s16_stereo_matrix", 0x12, 2, 44100, 1.1f, 10, 0, {0.8f, 0.1f, 0.3f, 0.9f}, 0.7f, 2, 6},
        ReferenceCase{"s16be_mono_to_stereo", 0x13, 1, 48000, 1.0f, 0, 1, {}, 0.5f, 2, -1},
        ReferenceCase{"s24_stereo_slow", 0x14, 2, 24000, 0.75f, 3, 0, {}, 1.0f, 2, 4},
        ReferenceCase{"s24be_mono_matrix", 0x15, 1, 32000, 1.3f, 0, 0, {0.25f, 0.75f}, 1.0f, 2, -1},
        ReferenceCase{"f32_quad_to_stereo", 0x18, 4, 48000, 0.9f, 0, 0, {}, 0.9f, 2, 8},
        ReferenceCase{
            "f32be_stereo_to_mono", 0x19, 2, 96000, 0.5f, 0, 0, {0.5f, 0.5f}, 1.0f, 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- render buffers, endings, racks ----

TEST_F(Ngs2, RenderBufferRules) {
    void* sampler = Voice(Rack(0x1000, 1));
    void* master = Voice(Rack(0x3000, 1));
    Setup(sampler, 0x18, 1, 48000);
    Patch(sampler, 0, master);
    // 2000 floats, 8000 bytes, all 0.5 except two samples that test clamping.
    std::vector<float> dc(2000, 0.5f);
    dc[300] = 1.5f; // above full scale
    dc[301] = -1.0f;
    ASSERT_EQ(Blocks(sampler, dc.data(), {Block{0, 8000, 0, 0, 0, 0, 0}}), 0);
    ASSERT_EQ(Control(sampler, Event(0)), 0);
    ASSERT_EQ(Control(master, Event(0)), 0);
    // A mono sampler into a stereo mastering voice without a matrix: both channels.
    std::vector<float> stereo = Render(2);
    EXPECT_EQ(stereo[0], 0.5f);
    EXPECT_EQ(stereo[1], 0.5f);
    // A 6-channel buffer gets the stereo voice in channels 0 and 1; more frames than the
    // grain are silence; a mono buffer gets silence (no mastering voice has one channel).
    std::vector<float> six(6 * 300, 9.0f);
    std::vector<float> mono(256, 9.0f);
    std::vector<std::int16_t> s16(2 * 256, 9);
    // All three buffers are filled from the same grain: six-channel float with 300 frames, mono
    // float, and stereo 16-bit (type 0x12).
    RenderBufferInfo buffers[3] = {
        {reinterpret_cast<std::uint64_t>(six.data()), six.size() * 4, 0x18, 6},
        {reinterpret_cast<std::uint64_t>(mono.data()), mono.size() * 4, 0x18, 1},
        {reinterpret_cast<std::uint64_t>(s16.data()), s16.size() * 2, 0x12, 2},
    };
    ASSERT_EQ(sceNgs2SystemRender(system, buffers, 3), 0);
    // This grain covers samples 256..511 of the source: 300 and 301 are at 44 and 45.
    EXPECT_EQ(six[0], 0.5f);
    EXPECT_EQ(six[1], 0.5f);
    for (int k = 2; k < 6; ++k) {
        EXPECT_EQ(six[k], 0.0f);
    }
    EXPECT_EQ(six[6 * 44], 1.0f); // clamped
    EXPECT_EQ(six[6 * 45], -1.0f);
    for (std::size_t i = 6 * 256; i < six.size(); ++i) {
        ASSERT_EQ(six[i], 0.0f);
    }
    for (float v : mono) {
        ASSERT_EQ(v, 0.0f);
    }
    // 0.5 becomes lrintf(16383.5) = 16384 in the 16-bit buffer.
    EXPECT_EQ(s16[2 * 44], 32767);  // 1.5 clamps to full scale
    EXPECT_EQ(s16[2 * 45], -32767); // -1.0 is -32767
    EXPECT_EQ(s16[0], std::lrintf(0.5f * 32767.0f));
    // A buffer smaller than one frame, or with no channels, is left alone.
    float tiny[1] = {5.0f};
    // Four bytes is less than one frame of two float channels, and the second record has no
    // channels, so neither is written.
    RenderBufferInfo small[2] = {{reinterpret_cast<std::uint64_t>(tiny), 4, 0x18, 2},
                                 {reinterpret_cast<std::uint64_t>(tiny), 4, 0x18, 0}};
    ASSERT_EQ(sceNgs2SystemRender(system, small, 2), 0);
    EXPECT_EQ(tiny[0], 5.0f);
    // A null array with a count of 1 is refused.
    EXPECT_EQ(sceNgs2SystemRender(system, nullptr, 1), kBufferInfo);
}

TEST_F(Ngs2, VoiceEndings) {
    void* rack = Rack(0x1000, 3);
    void* stream_rack = Rack(0x1000, 1, "Stream");
    void* one_shot = Voice(rack, 0);
    void* empty = Voice(rack, 1);
    void* repeated = Voice(rack, 2);
    void* stream = Voice(stream_rack);
    // 300 samples of 1000, 600 bytes in all.
    std::vector<std::int16_t> pcm(300, 1000);
    for (void* v : {one_shot, empty, repeated, stream}) {
        Setup(v, 0x12, 1, 48000);
    }
    ASSERT_EQ(Blocks(one_shot, pcm.data(), {Block{0, 600, 0, 0, 0, 0, 0}}), 0);
    // 200 bytes is 100 samples, and repeat 2 plays it three times, 300 samples in all.
    ASSERT_EQ(Blocks(repeated, pcm.data(), {Block{0, 200, 2, 0, 0, 0, 0}}), 0); // 100 samples
    ASSERT_EQ(Blocks(stream, pcm.data(), {Block{0, 200, 0, 0, 0, 0, 0}}), 0);
    for (void* v : {one_shot, empty, repeated, stream}) {
        ASSERT_EQ(Control(v, Event(0)), 0);
        // Every started voice reports 3, including the one with no blocks.
        EXPECT_EQ(Flags(v), 3u);
    }
    // Grain 1: the one-shot voice plays 256 of its 300 samples; the repeated block
    // (100 samples, three times) has played its three passes but for 44 samples.
    Render(2);
    EXPECT_EQ(Flags(one_shot), 3u);
    EXPECT_EQ(Flags(repeated), 3u);
    // Grain 2: both run out and end in this grain ("out of blocks").
    Render(2);
    EXPECT_EQ(Flags(one_shot), 0u);
    EXPECT_EQ(Flags(repeated), 0u);
    std::uint8_t state[48];
    // The 48-byte state record holds a 64-bit count at offset 16, which is zero once the voice has
    // ended.
    ASSERT_EQ(sceNgs2VoiceGetState(repeated, state, sizeof(state)), 0);
    std::uint64_t played;
    std::memcpy(&played, state + 16, 8);
    EXPECT_EQ(played, 0u); // state cleared at the end
    // The voice that never got a block starves for 2 s of grains (375 of 256 samples).
    EXPECT_EQ(Flags(empty), 3u);
    // The count includes the two grains already rendered. Two seconds at 48000 Hz is 96000
    // samples, and 96000 / 256 = 375. The cap of 1000 stops the loop if the voice never ends.
    int grains = 2;
    while (Flags(empty) != 0 && grains < 1000) {
        Render(2);
        ++grains;
    }
    EXPECT_EQ(grains, 375);
    // The voice in the "Stream" rack waits for more blocks for ever.
    EXPECT_EQ(Flags(stream), 3u);
    // ... and resumes when they come.
    ASSERT_EQ(Blocks(stream, pcm.data(), {Block{0, 200, 0, 0, 0, 0, 0}}, 1), 0);
    Render(2);
    EXPECT_EQ(Flags(stream), 3u);
}

TEST_F(Ngs2, RepeatedBlockPlaysThreeTimes) {
    void* sampler = Voice(Rack(0x1000, 1));
    void* master = Voice(Rack(0x3000, 1));
    Setup(sampler, 0x18, 1, 48000);
    Patch(sampler, 0, master);
    const float ramp[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    // 16 bytes is four floats, and repeat 2 plays them three times, 12 samples, then silence.
    ASSERT_EQ(Blocks(sampler, ramp, {Block{0, 16, 2, 0, 0, 0, 0}}), 0);
    ASSERT_EQ(Control(sampler, Event(0)), 0);
    ASSERT_EQ(Control(master, Event(0)), 0);
    // out[2 * i] is the left channel of frame i.
    std::vector<float> out = Render(1 + 1); // stereo buffer, mono source in both channels
    const float expected[13] = {0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f, 0.3f,
                                0.4f, 0.1f, 0.2f, 0.3f, 0.4f, 0.0f};
    for (int i = 0; i < 13; ++i) {
        EXPECT_FLOAT_EQ(out[2 * i], expected[i]) << i;
    }
    std::uint8_t state[48];
    ASSERT_EQ(sceNgs2VoiceGetState(sampler, state, sizeof(state)), 0);
    std::uint32_t flags;
    std::memcpy(&flags, state, 4);
    // The flags are the first four bytes of the state record.
    EXPECT_EQ(flags, 0u); // ended at the end of the grain
}

TEST_F(Ngs2, MixingRacks) {
    void* sampler_rack = Rack(0x1000, 1);
    void* sub_rack = Rack(0x2000, 2);
    void* reverb = Voice(Rack(0x2001, 1));
    void* master = Voice(Rack(0x3000, 1));
    void* sampler = Voice(sampler_rack);
    void* sub_a = Voice(sub_rack, 0);
    void* sub_b = Voice(sub_rack, 1);
    Setup(sampler, 0x18, 1, 48000);
    std::vector<float> dc(4000, 0.25f);
    // 4000 floats, 16000 bytes, of 0.25 each.
    ASSERT_EQ(Blocks(sampler, dc.data(), {Block{0, 16000, 0, 0, 0, 0, 0}}), 0);
    // sampler -> sub_a -> sub_b -> master, and sub_b -> sub_a (a loop), sampler -> reverb ->
    // master.
    Patch(sampler, 0, sub_a);
    Patch(sampler, 1, reverb);
    Patch(sub_a, 0, sub_b);
    Patch(sub_b, 0, master);
    Patch(sub_b, 1, sub_a);
    Patch(reverb, 0, master);
    // Every voice in the chain must be started to pass sound on.
    for (void* v : {sampler, sub_a, sub_b, reverb, master}) {
        ASSERT_EQ(Control(v, Event(0)), 0);
    }
    std::vector<float> out = Render(2);
    // The two submixers feed each other: both are processed in the last pass, in rack
    // order, so the sampler's 0.25 reaches the master once through them. The reverb
    // adds nothing.
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    // A stop on a mixing voice is a kill; a paused voice is silent and resumes.
    ASSERT_EQ(Control(sub_b, Event(4)), 0);
    EXPECT_EQ(Flags(sub_b), 7u);
    out = Render(2);
    EXPECT_EQ(out[0], 0.0f);
    ASSERT_EQ(Control(sub_b, Event(5)), 0);
    out = Render(2);
    EXPECT_GT(out[0], 0.0f);
    ASSERT_EQ(Control(sub_b, Event(1)), 0);
    EXPECT_EQ(Flags(sub_b), 0u);
}

TEST_F(Ngs2, StopFadesOverFourHundredEightySamples) {
    void* sampler = Voice(Rack(0x1000, 1));
    void* master = Voice(Rack(0x3000, 1));
    Setup(sampler, 0x18, 1, 48000);
    Patch(sampler, 0, master);
    std::vector<float> dc(4000, 0.5f);
    ASSERT_EQ(Blocks(sampler, dc.data(), {Block{0, 16000, 0, 0, 0, 0, 0}}), 0);
    ASSERT_EQ(Control(sampler, Event(0)), 0);
    ASSERT_EQ(Control(master, Event(0)), 0);
    // The first grain plays at full level before the stop.
    Render(2);
    ASSERT_EQ(Control(sampler, Event(1)), 0);
    // While the fade runs the flags read 0xB.
    EXPECT_EQ(Flags(sampler), 0xBu);
    std::vector<float> out = Render(2);
    out.resize(2 * 256);
    const std::vector<float> second = Render(2);
    out.insert(out.end(), second.begin(), second.end());
    // Across two grains the gain falls linearly: frame i gets (480 - i) / 480. Frame 0 gets 0.5,
    // frame 240 gets 0.25, and frames 480 to 511 are silent.
    for (int i = 0; i < 512; ++i) {
        const float factor = i < 480 ? static_cast<float>(480 - i) / 480.0f : 0.0f;
        ASSERT_FLOAT_EQ(out[2 * i], 0.5f * factor) << i;
    }
    EXPECT_EQ(Flags(sampler), 0u);
}

TEST_F(Ngs2, Atrac9Blocks) {
    const atrac9_test::Config& c = atrac9_test::kConfigs[0]; // mono, 4 x 256 samples
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word, i == 0 ? 1 : -1);
        data.insert(data.end(), sf.begin(), sf.end());
    }
    void* sampler = Voice(Rack(0x1000, 1));
    void* master = Voice(Rack(0x3000, 1));
    // The configuration word as a number whose most significant byte is 0xFE.
    const std::uint32_t word = (std::uint32_t{c.word[0]} << 24) | (std::uint32_t{c.word[1]} << 16) |
                               (std::uint32_t{c.word[2]} << 8) | c.word[3];
    // Type 0x40 takes the ATRAC9 configuration word as its fourth value.
    Setup(sampler, 0x40, 1, 48000, word);
    Patch(sampler, 0, master);
    ASSERT_EQ(Blocks(sampler, data.data(),
                     {Block{0, static_cast<std::uint32_t>(data.size()), 0, 0, 0, 0, 0}}),
              0);
    ASSERT_EQ(Control(sampler, Event(0)), 0);
    ASSERT_EQ(Control(master, Event(0)), 0);
    // Two superframes of four 256-sample frames: eight grains of sound, the tone in the
    // second frame (and the overlap into the third).
    std::vector<double> energy;
    // Nine grains, one past the two superframes' eight frames. Energy is summed over the left
    // channel of each grain's 256 frames.
    for (int g = 0; g < 9; ++g) {
        const std::vector<float> out = Render(2);
        double e = 0;
        for (std::size_t i = 0; i < 512; i += 2) {
            e += static_cast<double>(out[i]) * out[i];
        }
        energy.push_back(e);
    }
    // At the source rate each grain is one frame: the tone shows in grains 1 and 2.
    EXPECT_EQ(energy[0], 0.0);
    EXPECT_GT(energy[1], 0.0);
    EXPECT_GT(energy[2], 0.0);
    for (int g = 3; g < 9; ++g) {
        EXPECT_EQ(energy[g], 0.0) << g;
    }
    // After the data runs out, the voice has ended.
    EXPECT_EQ(Flags(sampler), 0u);
    std::uint8_t state[48];
    ASSERT_EQ(sceNgs2VoiceGetState(sampler, state, sizeof(state)), 0);
    // The configuration in memory order (least significant byte 0xFE) works the same.
    const std::uint32_t swapped = (std::uint32_t{c.word[3]} << 24) |
                                  (std::uint32_t{c.word[2]} << 16) |
                                  (std::uint32_t{c.word[1]} << 8) | c.word[0];
    Setup(sampler, 0x40, 1, 48000, swapped);
    ASSERT_EQ(Blocks(sampler, data.data(),
                     {Block{0, static_cast<std::uint32_t>(data.size()), 0, 0, 0, 0, 0}}),
              0);
    ASSERT_EQ(Control(sampler, Event(0)), 0);
    Render(2);
    const std::vector<float> out = Render(2);
    double e = 0;
    for (std::size_t i = 0; i < 512; i += 2) {
        e += static_cast<double>(out[i]) * out[i];
    }
    EXPECT_DOUBLE_EQ(e, energy[1]);
}

} // namespace
