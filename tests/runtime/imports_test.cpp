// Import names, canonical forms, the resolver order and the HLE symbol table.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loader/symbols_resolver.h"
#include "gpu/shim/vtgpu/vtgpu.h"
#include "gpu/shim/vtgpu/vtgpu_bridge.h"
#include "runtime/common/resolver_table.h"
#include "runtime/imports.h"
#include "runtime/libc.h"

namespace {

// runtime_same_nid compares only what comes before the first '#', and a key with no '#' counts
// whole. So "bzQExy189ZI" matches "bzQExy189ZI#libc", but the shorter "bzQExy189Z" does not, and
// an extra 'x' before the hash breaks the match.
TEST(Nid, SameNidComparesThePartBeforeTheFirstHash) {
    EXPECT_TRUE(runtime_same_nid("bzQExy189ZI#q#q", "bzQExy189ZI#x#y"));
    EXPECT_TRUE(runtime_same_nid("bzQExy189ZI", "bzQExy189ZI#libc"));
    EXPECT_TRUE(runtime_same_nid("bzQExy189ZI", "bzQExy189ZI"));
    EXPECT_FALSE(runtime_same_nid("bzQExy189Z", "bzQExy189ZI#q#q"));
    EXPECT_FALSE(runtime_same_nid("bzQExy189ZI#q#q", "bzQExy189ZIx#q#q"));
    EXPECT_FALSE(runtime_same_nid("abc#q", "abd#q"));
}

// A small table in the two key forms, with a duplicate NID on each side.
const RuntimeImportName kTable[] = {
    {"AAAAAAAAAAA#q#q", "first_a"},
    {"BBBBBBBBBBB#p#J", "sceFirstB"},
    {"AAAAAAAAAAA#z#z", "second_a"},
    {"", ""},
    {"BBBBBBBBBBB#libkernel", "sceSecondB"},
    {"CCCCCCCCCCC#libkernel", "sceKernelThing"},
    {"DDDDDDDDDDD#libkernel", "posix_thing"},
    {"EEEEEEEEEEE#libScePosix", "pthread_thing"},
    {"FFFFFFFFFFF#libc", "strcat"},
    {"GGGGGGGGGGG#libSceLibcInternal", "inner"},
    {"HHHHHHHHHHH#libSceSysmodule", "sceSysmoduleX"},
    {"IIIIIIIIIII#libSceAppContent", "sceAppContentX"},
    {"JJJJJJJJJJJ#libSceNpTrophy", "sceNpTrophyX"},
    {"CCCCCCCCCCC#libc", "shadowed"},
};
// The count includes the empty separator row. Rows above it use the letter form "<NID>#x#y", rows
// below it the library form "<NID>#<library>", and runtime_canonical_name_using is given this
// length instead of reading a terminator.
constexpr std::size_t kCount = sizeof(kTable) / sizeof(kTable[0]);

// Pairs an import name with the canonical name runtime_canonical_name_using is expected to return
// for it against kTable.
struct CanonicalCase {
    const char* name;
    const char* canonical;
};

// Traced against kTable: "CCCCCCCCCCC" sits in a libkernel row and a later libc row. The libkernel
// row comes first and its name starts with "sce", so the result is "#p#J" and the "shadowed" row
// is never used. "DDDDDDDDDDD" is also libkernel but with another name, so it gets "#I#J".
TEST(Nid, CanonicalFormsFromBothKeyForms) {
    const CanonicalCase cases[] = {
        {"AAAAAAAAAAA#x#y", "AAAAAAAAAAA#q#q"},       // before the separator: the row's key
        {"AAAAAAAAAAA", "AAAAAAAAAAA#q#q"},           // no '#': compared whole
        {"BBBBBBBBBBB#libkernel", "BBBBBBBBBBB#p#J"}, // the first row wins
        {"CCCCCCCCCCC#Q#Q", "CCCCCCCCCCC#p#J"},       // libkernel, "sce" name
        {"DDDDDDDDDDD#Q#Q", "DDDDDDDDDDD#I#J"},       // libkernel, other name
        {"EEEEEEEEEEE#a#b", "EEEEEEEEEEE#I#J"},
        {"FFFFFFFFFFF#a#b", "FFFFFFFFFFF#q#q"},
        {"GGGGGGGGGGG#a#b", "GGGGGGGGGGG#q#q"},
        {"HHHHHHHHHHH#a#b", "HHHHHHHHHHH#M#N"},
        {"IIIIIIIIIII#a#b", "IIIIIIIIIII#c#d"},
        {"JJJJJJJJJJJ#w#w", "JJJJJJJJJJJ#w#w"}, // no canonical form: kept as given
        {"ZZZZZZZZZZZ#a#b", "ZZZZZZZZZZZ#a#b"}, // unknown: kept as given
    };
    for (const CanonicalCase& c : cases) {
        // Tags any failing expectation with the case's input name, since the loop checks every
        // case in one test.
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(runtime_canonical_name_using(kTable, kCount, c.name), c.canonical);
    }
}

// The real table keeps the same layout as kTable, with exactly one empty key/name separator. Every
// key holds a '#' and is shorter than 128 characters.
TEST(ImportNames, TableHasOneSeparatorAndBothKeyForms) {
    std::size_t count = 0;
    const RuntimeImportName* rows = runtime_import_names(&count);
    ASSERT_GT(count, 100u);
    std::size_t separators = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char* key = rows[i].key;
        if (key[0] == '\0') {
            EXPECT_EQ(rows[i].name[0], '\0');
            ++separators;
            continue;
        }
        const char* hash = std::strchr(key, '#');
        ASSERT_NE(hash, nullptr) << key;
        // The letter form leaves exactly four characters from the first '#', with a second '#' two
        // places later. "#q#q" passes, while "#libc" is five characters long and fails.
        bool letter_form = std::strlen(hash) == 4 && hash[2] == '#';
        // Rows before the separator (separators still 0) must be in the letter form, and rows
        // after it must not be.
        EXPECT_EQ(letter_form, separators == 0) << key;
        EXPECT_LT(std::strlen(key), 128u);
    }
    EXPECT_EQ(separators, 1u);
    // runtime_symbol accepts a full letter-form key or a bare NID with no suffix.
    EXPECT_STREQ(runtime_symbol("bzQExy189ZI#q#q"), "_init_env");
    EXPECT_STREQ(runtime_symbol("+BzXYkqYeLE"), "scePthreadSetspecific");
    EXPECT_STREQ(runtime_canonical_name("+BzXYkqYeLE#x#y"), "+BzXYkqYeLE#p#J");
    EXPECT_STREQ(runtime_canonical_name("zgXifHT9ErY#a#b"), "zgXifHT9ErY#a#b");
    // An unknown NID yields a message that quotes only the NID, whether or not the import carried
    // a "#..." suffix.
    EXPECT_STREQ(runtime_import_name("nothing0000#q#q"), "no name known for NID nothing0000");
    EXPECT_STREQ(runtime_import_name("nothing0001"), "no name known for NID nothing0001");
    EXPECT_STREQ(runtime_import_name("Ou3iL1abvng#x#x"), "__stack_chk_fail");
}

// runtime_lookup maps the import's NID to its symbol name and returns the entry with that name. It
// gives nullptr when the name is not among the entries or the NID is unknown.
TEST(ImportNames, LookupByTheSymbolName) {
    int a = 0, b = 0;
    const RuntimeSymbolEntry table[] = {{"scePthreadSelf", &a}, {"pthread_self", &b}};
    EXPECT_EQ(runtime_lookup(table, 2, "aI+OeCz8xrQ#p#J"), &a);
    EXPECT_EQ(runtime_lookup(table, 2, "EotR8a3ASf4#I#J"), &b);
    EXPECT_EQ(runtime_lookup(table, 2, "9BcDykPmo1I#p#J"), nullptr); // __error: not here
    EXPECT_EQ(runtime_lookup(table, 2, "unknown0000#p#J"), nullptr);
}

// ---- the resolver order ----

std::vector<std::string> g_calls;
// g_calls records each fake resolver call as "<resolver>:<name>", in order, so tests can check
// which resolvers were asked and with which name.
int g_one, g_two, g_last;

// FakeOne answers only "11111111111#q#q". FakeTwo answers that and "22222222222#q#q", and FakeLast
// answers only "33333333333#q#q", so each NID stops the search at a different stage.
void* FakeOne(const char* name) {
    g_calls.push_back(std::string("one:") + name);
    return std::strcmp(name, "11111111111#q#q") == 0 ? &g_one : nullptr;
}
void* FakeTwo(const char* name) {
    g_calls.push_back(std::string("two:") + name);
    return (std::strcmp(name, "11111111111#q#q") == 0 || std::strcmp(name, "22222222222#q#q") == 0)
               ? &g_two
               : nullptr;
}
void* FakeLast(const char* name) {
    g_calls.push_back(std::string("last:") + name);
    return std::strcmp(name, "33333333333#q#q") == 0 ? &g_last : nullptr;
}

// SetUp calls runtime_start(1) so that names resolve at all. TearDown calls runtime_start(0),
// under which nothing resolves, so later tests do not inherit a started runtime.
class ResolverOrder : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_start(1);
        g_calls.clear();
    }
    void TearDown() override {
        runtime_start(0);
    }
    // The "absent" row has no function; the call counts below show it is skipped without a call.
    const RuntimeResolver table[3] = {{"one", FakeOne}, {"absent", nullptr}, {"two", FakeTwo}};
    // runtime_resolve_using tries the table rows in order and falls back to FakeLast, standing in
    // for the HLE table.
    void* Resolve(const char* name, int is_data = 0) {
        return runtime_resolve_using(name, is_data, table, 3, FakeLast);
    }
};

// Traced: 111 stops at one (1 call). For 222, one returns null and two answers (2 calls). 333
// reaches last (3 calls), and 444 asks all three and still gets nullptr.
TEST_F(ResolverOrder, FirstNonNullAnswerWinsAndTheHleTableComesLast) {
    EXPECT_EQ(Resolve("11111111111#q#q"), &g_one);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"one:11111111111#q#q"}));
    g_calls.clear();
    EXPECT_EQ(Resolve("22222222222#q#q"), &g_two);
    EXPECT_EQ(g_calls.size(), 2u);
    g_calls.clear();
    EXPECT_EQ(Resolve("33333333333#q#q"), &g_last);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"one:33333333333#q#q", "two:33333333333#q#q",
                                                 "last:33333333333#q#q"}));
    g_calls.clear();
    EXPECT_EQ(Resolve("44444444444#q#q"), nullptr);
    EXPECT_EQ(g_calls.size(), 3u);
}

// "959qrazPIrg" is handled before any resolver, so g_calls stays empty. "+BzXYkqYeLE#x#x" is
// rewritten to its canonical "#p#J" form before resolver one sees it.
TEST_F(ResolverOrder, ResolversSeeTheCanonicalName) {
    Resolve("959qrazPIrg#z#z"); // a special: nobody else is asked
    EXPECT_TRUE(g_calls.empty());
    Resolve("+BzXYkqYeLE#x#x");
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0], "one:+BzXYkqYeLE#p#J");
}

// Both names resolve without any resolver being called. The f7uOxY9mM1U import gives the stack
// canary address only as data; as a function it is not special, so one, two and last are each
// asked and all return null. That pass makes the three calls counted at the end.
TEST_F(ResolverOrder, SpecialsComeFirstAndDataImportsAreTheRuntimesOnly) {
    EXPECT_NE(Resolve("bzQExy189ZI#q#q"), nullptr);
    EXPECT_NE(Resolve("Q3VBxCXhUHs#q#q"), nullptr);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(Resolve("f7uOxY9mM1U#p#J", 1), runtime_stack_canary_address());
    EXPECT_EQ(Resolve("f7uOxY9mM1U#p#J", 0), nullptr); // not a function
    // The data import ZT4ODD2Ts9o returns the runtime's own flag, and that flag reads 1.
    auto* need = static_cast<std::uint32_t*>(Resolve("ZT4ODD2Ts9o#libSceLibcInternal", 1));
    ASSERT_EQ(need, runtime_need_libc_internal_address());
    EXPECT_EQ(*need, 1u);
    // FakeOne would answer this NID, but data imports never reach the resolvers.
    EXPECT_EQ(Resolve("11111111111#q#q", 1), nullptr); // data: resolvers are not asked
    EXPECT_EQ(g_calls.size(), 3u); // only the "not a function" pass asked the libraries
}

TEST_F(ResolverOrder, Capabilities0ResolveNothing) {
    // Overrides the runtime_start(1) made in SetUp, so even special and data names fail and no
    // resolver is called.
    runtime_start(0);
    EXPECT_EQ(Resolve("bzQExy189ZI#q#q"), nullptr);
    EXPECT_EQ(Resolve("f7uOxY9mM1U#p#J", 1), nullptr);
    EXPECT_EQ(Resolve("11111111111#q#q"), nullptr);
    EXPECT_TRUE(g_calls.empty());
}

// Since the first non-null answer wins, this order decides which library serves a NID that several
// resolvers know.
TEST(ResolverTable, LibrariesInTheirOrder) {
    const char* expected[] = {
        "runtime_mutex_resolve",     "runtime_thread_resolve",   "runtime_content_resolve",
        "runtime_time_resolve",      "runtime_fiber_resolve",    "runtime_sema_resolve",
        "runtime_eventflag_resolve", "runtime_ult_resolve",      "runtime_ngs2_resolve",
        "runtime_audiodec_resolve",  "runtime_offline_resolve",  "runtime_rwlock_resolve",
        "runtime_memory_resolve",    "runtime_kernel_resolve",   "runtime_services_resolve",
        "runtime_ajm_resolve",       "runtime_audio_resolve",    "runtime_pad_resolve",
        "runtime_rtc_resolve",       "runtime_savedata_resolve", "runtime_file_resolve",
    };
    std::size_t count = 0;
    const RuntimeResolver* table = runtime_resolver_table(&count);
    ASSERT_EQ(count, sizeof(expected) / sizeof(expected[0]));
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_STREQ(table[i].name, expected[i]);
    }
}

// ---- every name the runtime serves binds by NID ----

struct ServedName {
    // A "NID#<library>" key has no letter-form row, so AsGameImport keeps just its NID.
    const char* key; // canonical name, or NID#<library>
    const char* name;
    char kind; // 'R' a resolver table's row, 'H' an HLE registration at start-up,
               // 'G' one made when the window opens, 'S' elsewhere
};

// Rows come from the generated import_names_served.inc.
const ServedName kServed[] = {
#include "import_names_served.inc"
};

// A game names its imports "<NID>#<library letter>#<module letter>" with letters of its
// own; only the NID says which function it wants.
std::string AsGameImport(const char* key) {
    // runtime_nid_length gives the length of the part before the suffix, so "AAAAAAAAAAA#q#q"
    // becomes "AAAAAAAAAAA#Z#z". The letters are unrelated to the served key, so binding must rest
    // on the NID alone.
    return std::string(key, runtime_nid_length(key)) + "#Z#z";
}

TEST(ServedNames, EveryResolverRowBindsByItsNid) {
    // Resolution fails unless the runtime is started; it is stopped again at the end so later
    // tests start from the off state.
    runtime_start(1);
    std::size_t rows = 0;
    for (const ServedName& s : kServed) {
        if (s.kind != 'R') {
            continue;
        }
        ++rows;
        const std::string import = AsGameImport(s.key);
        SCOPED_TRACE(import + " " + s.name);
        EXPECT_NE(runtime_resolve(import.c_str(), 0), nullptr);
        EXPECT_STREQ(runtime_import_name(import.c_str()), s.name);
    }
    // Files, save data and the services are among them.
    EXPECT_GT(rows, 300u);
    // Three further NIDs, given with arbitrary letters "#Q#r", must also resolve as functions.
    for (const char* nid : {"1G3lF1Gg1k8", "32HQAQdwM2o", "CdWp0oHWGr0"}) {
        EXPECT_NE(runtime_resolve((std::string(nid) + "#Q#r").c_str(), 0), nullptr) << nid;
    }
    runtime_start(0);
}

TEST(ServedNames, EveryHleRegistrationBindsByItsNid) {
    // Registers the HLE exports before starting the runtime, so 'H' rows have something to bind
    // to.
    vtgpu_register_kernel();
    runtime_start(1);
    for (const ServedName& s : kServed) {
        if (s.kind == 'H') {
            const std::string import = AsGameImport(s.key);
            EXPECT_NE(runtime_resolve(import.c_str(), 0), nullptr) << import << " " << s.name;
            EXPECT_STREQ(runtime_import_name(import.c_str()), s.name);
        }
    }
    runtime_start(0);
}

// Every export the class layer registers at start-up has a row: a message about it names
// its function, and its canonical form is the one its library gives.
TEST(ImportNames, EveryExportRegisteredAtStartUpHasARow) {
    // Fills the process-wide g_symbols table that the loop below walks.
    vtgpu_register_kernel();
    std::size_t checked = 0;
    for (const auto& symbol : Core::Loader::g_symbols.Symbols()) {
        // NIDs starting with "kv8" are added to the same global table by this file's own tests.
        // Depending on test order they may already be there, so they are skipped.
        if (symbol.nid.rfind("kv8", 0) == 0) {
            continue; // registered by the tests below
        }
        ++checked;
        EXPECT_NE(runtime_symbol(symbol.nid.c_str()), nullptr)
            << symbol.nid << " of " << symbol.library;
    }
    // The network, HTTP and SSL libraries alone register several hundred.
    EXPECT_GT(checked, 600u);
}

// Every known NID and name pair has a row, also the ones nothing in this build serves.
TEST(ImportNames, EveryKnownNameHasARow) {
    // Each non-empty line not starting with "//" holds a NID, a space, a name and possibly more
    // columns. Only the first two are read here.
    std::ifstream known(std::string(KV8_SOURCE_DIR) + "/runtime/data/nid_names.txt");
    ASSERT_TRUE(known.is_open());
    std::string line;
    std::size_t pairs = 0;
    while (std::getline(known, line)) {
        if (line.empty() || line.rfind("//", 0) == 0) {
            continue;
        }
        const std::string nid = line.substr(0, line.find(' '));
        const std::string rest = line.substr(nid.size() + 1);
        const std::string name = rest.substr(0, rest.find(' '));
        ++pairs;
        const char* symbol = runtime_symbol(nid.c_str());
        ASSERT_NE(symbol, nullptr) << line;
        // A game import of the NID with made-up letters must be named by the same row that
        // runtime_symbol finds.
        EXPECT_EQ(runtime_import_name((nid + "#Z#z").c_str()), std::string(symbol));
    }
    EXPECT_GT(pairs, 1600u);
    // A library the third column names decides the canonical form.
    EXPECT_STREQ(runtime_symbol("BkxO0e2+ueg"), "Func_064C4ED1EDBEB9E8");
    // The canonical form here equals the input, just as for an unknown name in
    // runtime_canonical_name.
    EXPECT_STREQ(runtime_canonical_name("BkxO0e2+ueg#Z#z"), "BkxO0e2+ueg#Z#z");
    // Unserved names keep the library their prefix gives.
    EXPECT_STREQ(runtime_symbol("a8R9-75u4iM"), "sceNpGetAccountId");
}

// The generator checks every known NID and name pair: one wrong pair stops it.
TEST(ServedNames, AWrongKnownPairFailsTheGenerator) {
    // The scratch files go in the build tree and are removed at the end. Only EXPECTs come before
    // the removal, so it always runs.
    const std::string dir = std::string(KV8_BINARY_DIR) + "/tests/runtime";
    const std::string known = dir + "/imports_test_known.txt";
    const std::string table = dir + "/imports_test_table.txt";
    const std::string out = dir + "/imports_test_out.inc";
    // A one-row letter-form table followed by a "--" line is the generator's table input for all
    // three runs.
    std::ofstream(table) << "a8R9-75u4iM#x#y sceNpGetAccountId\n--\n";
    const std::string run = std::string(KV8_PYTHON) + " " + KV8_SOURCE_DIR +
                            "/runtime/gen_import_names.py --table " + table + " --known " + known +
                            " --output " + out + " >/dev/null 2>&1";
    std::ofstream(known)
        << "a8R9-75u4iM sceNpGetAccountId\nioKMruft1ek sceDiscMap_8A828CAEE7EDD5E9\n";
    // A consistent known list is accepted with exit status 0.
    EXPECT_EQ(std::system(run.c_str()), 0);
    // The same NID paired with two different names must make the generator exit non-zero.
    std::ofstream(known) << "a8R9-75u4iM sceNpGetAccountId\na8R9-75u4iM sceNpGetAccountIds\n";
    EXPECT_NE(std::system(run.c_str()), 0);
    // This name differs only in its last character from the pair accepted above, and that alone
    // must fail the run.
    std::ofstream(known) << "ioKMruft1ek sceDiscMap_8A828CAEE7EDD5E8\n";
    EXPECT_NE(std::system(run.c_str()), 0);
    std::remove(known.c_str());
    std::remove(table.c_str());
    std::remove(out.c_str());
}

// ---- the HLE symbol table ----

TEST(SymbolTable, FirstRegistrationWinsAndLookupIsByNidAlone) {
    // A local table, separate from the process-wide g_symbols.
    Core::Loader::SymbolsResolver table;
    table.AddSymbol("Up36PTk687E", "libSceVideoOut", "libSceVideoOut",
                    Core::Loader::SymbolType::Function, 0x1000);
    // The suffixed NID is stored as its own entry, so Count is 3. Lookups still return the first
    // registration at 0x1000.
    table.AddSymbol("Up36PTk687E#C#D", "other", "other", Core::Loader::SymbolType::Function,
                    0x2000);
    table.AddSymbol("zgXifHT9ErY", "libSceVideoOut", "libSceVideoOut",
                    Core::Loader::SymbolType::Object, 0x3000);
    EXPECT_EQ(table.Count(), 3u);
    ASSERT_NE(table.FindByNid("Up36PTk687E#C#D"), nullptr);
    EXPECT_EQ(table.FindByNid("Up36PTk687E#C#D")->address, 0x1000u);
    EXPECT_EQ(table.FindByNid("Up36PTk687E")->library, "libSceVideoOut");
    // Index 1 is the second AddSymbol, kept with its suffix stripped.
    EXPECT_EQ(table.Symbols()[1].nid, "Up36PTk687E"); // stored bare
    EXPECT_EQ(table.FindByNid("zgXifHT9ErY#libSceVideoOut")->address, 0x3000u);
    static int object;
    // This overload takes a pointer, and the stored address equals that pointer's value.
    table.AddSymbol("kv8PtrNid00#q#q", "lib", "mod", 0, static_cast<const void*>(&object));
    EXPECT_EQ(table.FindByNid("kv8PtrNid00")->address, reinterpret_cast<u64>(&object));
    // Matching is exact on the NID: a prefix or a longer string finds nothing.
    EXPECT_EQ(table.FindByNid("Up36PTk687"), nullptr);
    EXPECT_EQ(table.FindByNid("Up36PTk687EE"), nullptr);
}

// vtgpu_symbol_count and vtgpu_resolve read the global g_symbols. A duplicate NID adds to the
// count, but the first registration is the one returned.
TEST(SymbolTable, VtgpuResolveReadsTheProcessTable) {
    std::uint32_t before = vtgpu_symbol_count();
    // Static, so the registered addresses stay valid for as long as the global table holds them.
    static int first, second;
    Core::Loader::g_symbols.AddSymbol("kv8TestNid1", "lib", "mod",
                                      Core::Loader::SymbolType::Function,
                                      reinterpret_cast<u64>(&first));
    Core::Loader::g_symbols.AddSymbol("kv8TestNid1", "lib2", "mod2",
                                      Core::Loader::SymbolType::Function,
                                      reinterpret_cast<u64>(&second));
    EXPECT_EQ(vtgpu_symbol_count(), before + 2);
    EXPECT_EQ(vtgpu_resolve("kv8TestNid1#q#q"), &first);
    EXPECT_EQ(vtgpu_resolve("kv8TestNid2#q#q"), nullptr);
}

} // namespace
