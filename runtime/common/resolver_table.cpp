#include "runtime/common/resolver_table.h"

// The loader's import-name lookup. Weak, so that the libraries link on their own;
// the loader defines it with C linkage, a test may stand in with either.
extern "C" const char* runtime_symbol(const char* name) __attribute__((weak));
const char* runtime_symbol_cxx(const char* name) __asm__("_Z14runtime_symbolPKc")
    __attribute__((weak));

const char* runtime_symbol_if_linked(const char* canonical_name) {
    if (runtime_symbol != nullptr) {
        return runtime_symbol(canonical_name);
    }
    if (runtime_symbol_cxx != nullptr) {
        return runtime_symbol_cxx(canonical_name);
    }
    return nullptr;
}
