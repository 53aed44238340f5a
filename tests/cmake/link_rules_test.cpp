// The build's link rules, checked on the libraries of this build: every library names
// (directly or through the libraries it names) each project library whose symbols it
// calls, so every build type links whatever the linker happens to pull in; and the
// libraries form no cycle, so nothing below calls back up into what links it.

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Library {
    std::string archive;
    std::vector<std::string> libs; // direct dependencies that are project libraries
};

std::map<std::string, Library> ReadGraph() {
    std::map<std::string, Library> graph;
    std::vector<std::pair<std::string, std::string>> raw; // name, dependency list
    std::ifstream in(KV8_LINK_GRAPH);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, archive, libs;
        std::getline(fields, name, '\t');
        std::getline(fields, archive, '\t');
        std::getline(fields, libs);
        if (!name.empty()) {
            graph[name].archive = archive;
            raw.emplace_back(name, libs);
        }
    }
    for (const auto& [name, libs] : raw) {
        std::istringstream list(libs);
        std::string lib;
        while (std::getline(list, lib, ';')) {
            if (graph.count(lib) != 0 && lib != name) {
                graph[name].libs.push_back(lib);
            }
        }
    }
    return graph;
}

struct Symbols {
    std::set<std::string> strong;    // defined in text, data or bss
    std::set<std::string> weak;      // weak or unique definitions (inline functions, templates)
    std::set<std::string> undefined; // referenced, strongly
};

Symbols ReadSymbols(const std::string& archive) {
    Symbols s;
    const std::string command = "nm -P -g '" + archive + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return s;
    }
    char buffer[8192];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::istringstream fields(buffer);
        std::string name, type;
        fields >> name >> type;
        if (type.size() != 1 || name.empty() || name.back() == ':') {
            continue; // an archive member's header
        }
        switch (type[0]) {
        case 'U':
            s.undefined.insert(name);
            break;
        case 'T':
        case 'D':
        case 'B':
        case 'R':
        case 'G':
        case 'S':
            s.strong.insert(name);
            break;
        case 'W':
        case 'V':
        case 'u':
        case 'i':
            s.weak.insert(name);
            break;
        default:
            break;
        }
    }
    pclose(pipe);
    return s;
}

class LinkRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        graph_ = new std::map<std::string, Library>(ReadGraph());
    }
    static void TearDownTestSuite() {
        delete graph_;
        graph_ = nullptr;
    }
    static std::set<std::string> Closure(const std::string& name) {
        std::set<std::string> seen;
        std::vector<std::string> todo{name};
        while (!todo.empty()) {
            const std::string next = todo.back();
            todo.pop_back();
            if (!seen.insert(next).second) {
                continue;
            }
            for (const std::string& lib : graph_->at(next).libs) {
                todo.push_back(lib);
            }
        }
        return seen;
    }
    static std::map<std::string, Library>* graph_;
};

std::map<std::string, Library>* LinkRules::graph_ = nullptr;

TEST_F(LinkRules, LibrariesFormNoCycle) {
    ASSERT_GT(graph_->size(), 50u) << KV8_LINK_GRAPH;
    for (const auto& [name, library] : *graph_) {
        for (const std::string& lib : library.libs) {
            EXPECT_EQ(Closure(lib).count(name), 0u)
                << name << " links " << lib << ", which links " << name << " back";
        }
    }
}

// Start-up sits on top: the host calls the loader, the loader the import resolver, the
// resolver the name table and the libraries, and none of them calls back up.
TEST_F(LinkRules, StartUpSitsOnTop) {
    const char* layers[] = {"runtime_host", "runtime_loader", "runtime_imports",
                            "runtime_import_table"};
    for (std::size_t i = 0; i < std::size(layers); ++i) {
        ASSERT_EQ(graph_->count(layers[i]), 1u) << layers[i];
        const std::set<std::string> below = Closure(layers[i]);
        for (std::size_t j = 0; j < std::size(layers); ++j) {
            EXPECT_EQ(below.count(layers[j]) != 0, j >= i) << layers[i] << " and " << layers[j];
        }
    }
    for (const char* library : {"runtime_thread", "runtime_patch", "runtime_ult", "runtime_rtc",
                                "runtime_services", "runtime_compat", "vtgpu_bridge"}) {
        const std::set<std::string> below = Closure(library);
        for (const char* upper : {"runtime_host", "runtime_loader", "runtime_imports"}) {
            EXPECT_EQ(below.count(upper), 0u) << library << " reaches " << upper;
        }
    }
}

TEST_F(LinkRules, EveryLibraryNamesTheLibrariesItCalls) {
    std::map<std::string, Symbols> symbols;
    std::map<std::string, std::set<std::string>> defined_by; // strong symbol -> libraries
    std::set<std::string> weak_anywhere;
    for (const auto& [name, library] : *graph_) {
        Symbols& s = symbols[name] = ReadSymbols(library.archive);
        for (const std::string& symbol : s.strong) {
            defined_by[symbol].insert(name);
        }
        weak_anywhere.insert(s.weak.begin(), s.weak.end());
    }
    for (const auto& [name, s] : symbols) {
        const std::set<std::string> closure = Closure(name);
        std::map<std::string, std::vector<std::string>> missing; // library -> symbols
        for (const std::string& symbol : s.undefined) {
            const auto it = defined_by.find(symbol);
            if (it == defined_by.end() || weak_anywhere.count(symbol) != 0) {
                continue; // a system library's, or an inline definition every user has
            }
            bool reached = false;
            for (const std::string& owner : it->second) {
                reached = reached || closure.count(owner) != 0;
            }
            if (!reached) {
                missing[*it->second.begin()].push_back(symbol);
            }
        }
        for (const auto& [owner, list] : missing) {
            ADD_FAILURE() << name << " calls " << owner << " without naming it (" << list.size()
                          << " symbols, first " << list.front() << ")";
        }
    }
}

} // namespace
