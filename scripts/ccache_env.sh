# Sourced by the build scripts after they set $root: the compiler cache settings that let a
# clone of the tree in another folder (CI's fresh clone) build from what this machine's earlier
# builds left in the cache. ccache sees paths below the tree's root as relative ones, and the
# compiles that make or use precompiled headers are cached too (ccache takes them only with this
# sloppiness: it cannot see the macros and time macros inside a precompiled header; clang's own
# precompiled headers are made without the cache, see kv8_pch_donor in cmake/Kv8.cmake).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
