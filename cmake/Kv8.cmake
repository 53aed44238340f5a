# Shared build helpers.

set(KV8_ROOT ${CMAKE_CURRENT_SOURCE_DIR})

set(KV8_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# lld links the many test programs over the same static libraries several times faster than
# the default linker.
if(KV8_LLD)
  find_program(KV8_LLD_PROGRAM ld.lld)
  if(KV8_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# Line tables only (CI builds): sanitizer reports and stack traces still name file and line,
# and the compiler and linker handle a fraction of the debug information.
if(KV8_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CONFIG:RelWithDebInfo,Debug>>:-g1>)
endif()

# Clang (the fuzz builds) leaves sized deallocation off by default; the class layer's containers
# free their storage with it, as GCC allows.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()

if(KV8_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KV8_FUZZ)
  # (Not clang's check of calls through a pointer of another function type: the library tables
  # call every export through one generic type, as the console's loader does.)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KV8_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Folders whose libraries the sanitizer run links but does not check (see kv8_target_defaults).
  set(KV8_ASAN_UNINSTRUMENTED
      gpu/quillon/video_core/renderer_vulkan gpu/quillon/video_core/texture_cache
      gpu/quillon/video_core/buffer_cache gpu/quillon/shader_recompiler)
endif()

# Adds every leaf CMakeLists.txt found below the given folders, shallowest first.
function(kv8_add_leaf_directories)
  set(found)
  foreach(root ${ARGN})
    if(EXISTS ${KV8_ROOT}/${root})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${KV8_ROOT} ${KV8_ROOT}/${root}/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  foreach(l ${found})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${KV8_ROOT}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# The optimisation of the tests' own code (GoogleTest's macros, fixtures, reference models):
# it compiles about a third faster unoptimised (half as fast again in the sanitizer builds) and
# runs no slower in a way that matters; the code under test keeps the build's optimisation.
# (GCC 12 takes std::string's small buffer for the whole string in inlined concatenations and
# warns of bounds that are never crossed.)
set(KV8_TEST_CODE_OPT -O0)
function(kv8_test_code_options target)
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CONFIG:RelWithDebInfo,Release>>:${KV8_TEST_CODE_OPT}>
    $<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CXX_COMPILER_ID:GNU>>:-Wno-array-bounds -Wno-stringop-overflow>)
endfunction()

# Common settings for every project target.
function(kv8_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${KV8_WARNINGS}>)
  target_include_directories(${target} PUBLIC ${KV8_ROOT} ${KV8_ROOT}/gpu/quillon)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(source_dir STREQUAL "${KV8_ROOT}/tests" OR source_dir MATCHES "^${KV8_ROOT}/tests/")
    kv8_test_code_options(${target})
  endif()
  if(KV8_ASAN)
    # The AddressSanitizer run checks the runtime, the class layer's core and the launcher;
    # the GPU road's own tests run elsewhere. Its programs still link the renderer, the
    # caches and the shader compiler, which are built here without instrumentation: that
    # compiles them about three times faster, and code built without it may be called from
    # instrumented code.
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel ${KV8_ROOT} ${dir})
    foreach(prefix ${KV8_ASAN_UNINSTRUMENTED})
      if(rel STREQUAL prefix OR rel MATCHES "^${prefix}/")
        target_compile_options(${target} PRIVATE -fno-sanitize=address,undefined)
        break()
      endif()
    endforeach()
  endif()
endfunction()

# kv8_unity(name batch [files...]): with KV8_UNITY, compiles the target's sources in batches of
# `batch` files per translation unit (0: all in one), except the files named, compiled on their own.
# The batch files include their sources by paths relative to themselves (CMake's own unity build
# writes absolute paths), so another clone of the tree compiles the same text and finds it in the
# compiler cache.
function(kv8_unity name batch)
  if(NOT KV8_UNITY)
    return()
  endif()
  set(skip)
  foreach(s ${ARGN})
    get_filename_component(a ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND skip ${a})
  endforeach()
  get_target_property(sources ${name} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.unity)
  set(batched)
  set(files)
  set(content)
  set(count 0)
  foreach(s ${sources} "")
    if(NOT s STREQUAL "")
      get_filename_component(a ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      get_source_file_property(generated ${a} GENERATED)
      if(NOT a MATCHES "\\.(cpp|cc|cxx)$" OR a IN_LIST skip OR generated)
        continue()
      endif()
      file(RELATIVE_PATH rel ${dir} ${a})
      string(APPEND content "#include \"${rel}\"\n")
      list(APPEND batched ${a})
      math(EXPR count "${count} + 1")
    endif()
    if(count GREATER 0 AND (s STREQUAL "" OR (batch GREATER 0 AND count EQUAL batch)))
      list(LENGTH files index)
      set(file ${dir}/unity_${index}.cpp)
      # (Written only when its text changes, so a new configure does not rebuild it.)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
      list(APPEND files ${file})
      set(content)
      set(count 0)
    endif()
  endforeach()
  if(files)
    # (The batched files leave the target's own list, not the folder's: another target of the
    # folder may compile one of them on its own.)
    set(kept)
    foreach(s ${sources})
      get_filename_component(a ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT a IN_LIST batched)
        list(APPEND kept ${s})
      endif()
    endforeach()
    set_property(TARGET ${name} PROPERTY SOURCES ${kept} ${files})
  endif()
endfunction()

# kv8_library(name [STATIC|SHARED|OBJECT] [UNITY [UNITY_SKIP files...]] SOURCES ... LIBS ...)
# UNITY compiles the sources in batches of several files per translation unit (KV8_UNITY):
# for libraries whose files share heavy headers. File-local names must then differ between the
# files, or the files whose names clash are listed in UNITY_SKIP (compiled on their own).
function(kv8_library name)
  cmake_parse_arguments(A "SHARED;OBJECT;UNITY" "" "SOURCES;LIBS;PRIVATE_LIBS;UNITY_SKIP" ${ARGN})
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  elseif(A_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  kv8_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_UNITY)
    kv8_unity(${name} 6 ${A_UNITY_SKIP})
  endif()
endfunction()

# kv8_test(name [SERIAL] [UNITY [UNITY_SKIP files...]] SOURCES ... LIBS ... [LABELS ...] [ENV ...]
#          [TIMEOUT s] [COST n])
# A GoogleTest program registered with CTest, one CTest entry per test case; SERIAL runs its
# cases with no other test beside them (timing tests). UNITY compiles the program's files as one
# translation unit (KV8_UNITY), for programs whose files share heavy headers: their file-local
# names must then differ, or the files whose names clash are listed in UNITY_SKIP.
function(kv8_test name)
  if(NOT KV8_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "SERIAL;UNITY" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;ENV;UNITY_SKIP" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kv8_test_settings(${name})
  if(A_UNITY)
    kv8_unity(${name} 0 ${A_UNITY_SKIP})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  # (KV8_TEST_DATA_DIR and KV8_BINARY_DIR come from tests/support/test_paths.h, in the
  # precompiled header.)
  target_link_libraries(${name} PRIVATE kv8_test_paths)
  target_compile_definitions(${name} PRIVATE KV8_PYTHON="${Python3_EXECUTABLE}")
  # GoogleTest's headers come precompiled (a Vulkan test's kv8_vk_pch replaces this with the
  # precompiled header that also holds vulkan.hpp).
  target_precompile_headers(${name} REUSE_FROM kv8_test_pch)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_COST)
    # CTest starts costlier tests first. A fresh clone has no timings of earlier runs: a case
    # that takes half a minute would otherwise start late and run alone at the end.
    list(APPEND props COST ${A_COST})
  endif()
  if(A_SERIAL)
    # Timing tests: no other test runs beside them. The "serial" label lets scripts/ctest.sh run
    # them last, with CI's background builds paused.
    list(APPEND props RUN_SERIAL TRUE)
    list(APPEND A_LABELS serial)
  endif()
  if("tsan" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY KV8_TSAN_TARGETS ${name})
  endif()
  if(A_LABELS)
    # CTest cannot take a list-valued property through test discovery, so the labels
    # become one comma-joined label; `ctest -L name` matches it as a regular expression.
    string(REPLACE ";" "," labels "${A_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  if(A_ENV)
    # A list-valued ENVIRONMENT property does not survive test discovery either (only its first
    # variable would be set), so the test program runs under env(1) with all of them.
    find_program(KV8_ENV_PROGRAM env REQUIRED)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${KV8_ENV_PROGRAM} ${A_ENV})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kv8_vk_pch(targets...): the existing ones among the targets compile with vk_common's
# precompiled Vulkan header (and, like it, without PIE, so that the header's flags match);
# test targets take the test variant of that header, which holds GoogleTest's headers too.
function(kv8_vk_pch)
  foreach(t ${ARGN})
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${t} PRIVATE -fPIC -Winvalid-pch)
      get_target_property(source_dir ${t} SOURCE_DIR)
      if(TARGET kv8_test_pch_vk AND source_dir MATCHES "^${KV8_ROOT}/tests(/|$)")
        target_precompile_headers(${t} REUSE_FROM kv8_test_pch_vk)
      else()
        target_precompile_headers(${t} REUSE_FROM vk_common)
      endif()
    endif()
  endforeach()
endfunction()

# kv8_pch_donor(target): the target makes a precompiled header that others reuse. Clang's
# precompiled header names every header it holds by its absolute path and is only good in the
# folder it was made in: one taken from the compiler cache, made in another clone of the tree,
# would name that clone's headers, and a source that includes one of them again (through this
# clone's path) would get it twice. Clang builds therefore always make these headers
# themselves; the compiles that use them are still cached (under the header's own contents).
# GCC's precompiled headers know their headers by contents and come from the cache.
function(kv8_pch_donor target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
  endif()
endfunction()

# What every test program and the test header donors share: defaults and GoogleTest. (The
# donors define no more macros than the libraries below tests/ that reuse their headers.)
function(kv8_test_settings name)
  kv8_target_defaults(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
endfunction()

# The precompiled headers of the test programs: GoogleTest, GoogleMock and the standard headers
# most tests use (kv8_test_pch, built like a test program), and the same with vk_common's Vulkan
# header (kv8_test_pch_vk, built like vk_common's users). Parsing GoogleTest alone takes about a
# second per test file.
function(kv8_test_pch_donors)
  set(src ${CMAKE_BINARY_DIR}/kv8_test_pch_main.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() {\n    return 0;\n}\n")
  endif()
  # The folders the tests find their fixtures and the build in are named by one small source
  # file of the build's own, not on every test file's compile line: the test files then compile
  # to the same text in every clone of the tree, and the compiler cache that clones share finds
  # them.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kv8_test_paths.cpp CONTENT
       "extern \"C\" const char kv8_test_data_dir[] = \"${KV8_ROOT}/tests/data\";
extern \"C\" const char kv8_binary_dir[] = \"${CMAKE_BINARY_DIR}\";
")
  add_library(kv8_test_paths STATIC ${CMAKE_BINARY_DIR}/kv8_test_paths.cpp)
  set(headers <tests/support/test_paths.h> <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <atomic> <chrono> <cstdint>
              <cstdio> <cstdlib> <cstring> <filesystem> <functional> <map> <memory> <mutex>
              <optional> <string> <thread> <unordered_map> <vector>)
  # (Built with the tests' own optimisation: GCC takes a precompiled header only where
  # __OPTIMIZE__ agrees.)
  add_executable(kv8_test_pch ${src})
  kv8_test_settings(kv8_test_pch)
  kv8_test_code_options(kv8_test_pch)
  target_compile_options(kv8_test_pch PRIVATE -Winvalid-pch)
  target_precompile_headers(kv8_test_pch PRIVATE ${headers})
  kv8_pch_donor(kv8_test_pch)
  add_executable(kv8_test_pch_vk ${src})
  kv8_test_settings(kv8_test_pch_vk)
  kv8_test_code_options(kv8_test_pch_vk)
  target_link_libraries(kv8_test_pch_vk PRIVATE vk_common)
  set_target_properties(kv8_test_pch_vk PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kv8_test_pch_vk PRIVATE -fPIC -Winvalid-pch)
  target_precompile_headers(kv8_test_pch_vk PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:<video_core/renderer_vulkan/vk_common.h$<ANGLE-R>>"
    ${headers})
  kv8_pch_donor(kv8_test_pch_vk)
endfunction()

# kv8_guest_boot(name SOURCE_DIR dir [LINKER_SCRIPT file] [COMMENT text] [MKBOOT_ARGS ...])
# A freestanding test guest: dir/guest.c compiled and linked with the linker script
# (dir/guest.ld by default), then written with dir/imports.txt into the boot file
# ${CMAKE_BINARY_DIR}/tests/data/<name>/boot.bin by scripts/mkboot.py (MKBOOT_ARGS,
# "--version 2 --caps 1" by default). Makes the target <name>; without gcc, ld or Python
# it makes nothing, so callers test `if(TARGET <name>)`.
function(kv8_guest_boot name)
  cmake_parse_arguments(A "" "SOURCE_DIR;LINKER_SCRIPT;COMMENT" "MKBOOT_ARGS" ${ARGN})
  find_program(KV8_GUEST_CC NAMES gcc)
  find_program(KV8_GUEST_LD NAMES ld.bfd ld)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT KV8_GUEST_CC OR NOT KV8_GUEST_LD OR NOT Python3_Interpreter_FOUND)
    return()
  endif()
  if(NOT A_LINKER_SCRIPT)
    set(A_LINKER_SCRIPT ${A_SOURCE_DIR}/guest.ld)
  endif()
  if(NOT A_MKBOOT_ARGS)
    set(A_MKBOOT_ARGS --version 2 --caps 1)
  endif()
  if(NOT A_COMMENT)
    set(A_COMMENT ${name})
  endif()
  set(out ${CMAKE_BINARY_DIR}/tests/data/${name})
  set(so ${CMAKE_CURRENT_BINARY_DIR}/${name}.so)
  add_custom_command(
    OUTPUT ${so}
    COMMAND ${KV8_GUEST_CC} -O1 -fPIC -fno-plt -fvisibility=hidden -ffreestanding -fno-builtin
            -nostdlib -fcf-protection=none -fno-stack-protector -fno-asynchronous-unwind-tables
            -c ${A_SOURCE_DIR}/guest.c -o ${CMAKE_CURRENT_BINARY_DIR}/${name}.o
    COMMAND ${KV8_GUEST_LD} -shared -T ${A_LINKER_SCRIPT} -z max-page-size=0x4000
            -z norelro --hash-style=sysv -e _start ${CMAKE_CURRENT_BINARY_DIR}/${name}.o
            -o ${so}
    DEPENDS ${A_SOURCE_DIR}/guest.c ${A_LINKER_SCRIPT}
    COMMENT "Building the ${A_COMMENT}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}/boot.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND Python3::Interpreter ${KV8_ROOT}/scripts/mkboot.py ${so} ${out}/boot.bin
            --imports ${A_SOURCE_DIR}/imports.txt ${A_MKBOOT_ARGS}
    DEPENDS ${so} ${A_SOURCE_DIR}/imports.txt ${KV8_ROOT}/scripts/mkboot.py
    COMMENT "Writing the ${A_COMMENT}'s boot file"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out}/boot.bin)
endfunction()

# kv8_bench(name SOURCES ... LIBS ...): a Google Benchmark program (built, not run by CTest).
function(kv8_bench name)
  if(NOT KV8_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kv8_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# kv8_fuzz(name SOURCES ... LIBS ...): a libFuzzer target, built only with KV8_FUZZ under clang.
# Names begin with "fuzz_"; scripts/fuzz.sh builds and runs every one for a bounded time,
# with seeds from tests/data/fuzz/<name without the prefix>/ when that folder exists.
function(kv8_fuzz name)
  if(NOT KV8_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  kv8_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# Compiles GLSL shaders at build time into headers holding their SPIR-V words (one header per
# module, `const uint32_t <NAME>[]`), each module checked by the SPIR-V validator first.
# ENTRIES are "source NAME [DEFINE]" strings (sources below SOURCE_DIR, default this folder);
# FLAGS go to every glslang call; DEPENDS are the shared files the sources include. The headers
# land in HEADER_DIR, the modules in SPIRV_DIR (default this build folder); OUT receives the
# headers' paths.
function(kv8_glsl_headers OUT)
  cmake_parse_arguments(A "" "HEADER_DIR;SPIRV_DIR;SOURCE_DIR;COMMENT" "ENTRIES;DEPENDS;FLAGS"
                        ${ARGN})
  find_program(KV8_GLSLANG glslangValidator REQUIRED)
  find_program(KV8_SPIRV_VAL spirv-val REQUIRED)
  if(NOT A_SOURCE_DIR)
    set(A_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT A_SPIRV_DIR)
    set(A_SPIRV_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(headers)
  foreach(entry IN LISTS A_ENTRIES)
    separate_arguments(entry)
    list(GET entry 0 source)
    list(GET entry 1 name)
    list(LENGTH entry n)
    set(defines)
    if(n GREATER 2)
      list(GET entry 2 define)
      set(defines -D${define})
    endif()
    string(TOLOWER ${name} lower)
    set(spv ${A_SPIRV_DIR}/${lower}.spv)
    set(header ${A_HEADER_DIR}/${lower}.h)
    add_custom_command(
      OUTPUT ${header} ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${A_HEADER_DIR} ${A_SPIRV_DIR}
      COMMAND ${KV8_GLSLANG} -V --target-env vulkan1.3 ${A_FLAGS} ${defines} -o ${spv}
              ${A_SOURCE_DIR}/${source}
      COMMAND ${KV8_SPIRV_VAL} --target-env vulkan1.3 ${spv}
      COMMAND ${KV8_GLSLANG} -V --target-env vulkan1.3 ${A_FLAGS} ${defines} --vn ${name} -o
              ${header} ${A_SOURCE_DIR}/${source}
      DEPENDS ${A_SOURCE_DIR}/${source} ${A_DEPENDS}
      COMMENT "${A_COMMENT} ${name}"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  set(${OUT} ${headers} PARENT_SCOPE)
endfunction()

# Builds a bundled drawing guest (tests/data/*guest_src): compiles the freestanding C file
# SOURCE into <dir of output>/<name of output>.o and links it with LINK_SCRIPT into the shared
# object `output` that scripts/mkboot.py turns into a boot file. INCLUDES are include folders,
# DEPENDS further inputs (headers, generated shaders).
function(kv8_guest_object output)
  cmake_parse_arguments(G "" "SOURCE;LINK_SCRIPT;COMMENT" "INCLUDES;DEPENDS" ${ARGN})
  find_program(KV8_GUEST_CC NAMES gcc REQUIRED)
  find_program(KV8_GUEST_LD NAMES ld.bfd ld REQUIRED)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(name ${output} NAME_WE)
  set(includes ${G_INCLUDES})
  list(TRANSFORM includes PREPEND -I)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KV8_GUEST_CC} -O1 -fPIC -fno-plt -fvisibility=hidden -ffreestanding -fno-builtin
            -nostdlib -fcf-protection=none -fno-stack-protector -fno-asynchronous-unwind-tables
            ${includes} -c ${G_SOURCE} -o ${dir}/${name}.o
    COMMAND ${KV8_GUEST_LD} -shared -T ${G_LINK_SCRIPT} -z max-page-size=0x4000 -z norelro
            --hash-style=sysv -e _start ${dir}/${name}.o -o ${output}
    DEPENDS ${G_SOURCE} ${G_LINK_SCRIPT} ${G_DEPENDS}
    COMMENT "${G_COMMENT}"
    VERBATIM)
endfunction()

# Writes a bundled drawing guest's boot files and title folder from the shared object GUEST and
# its IMPORTS list into ${CMAKE_BINARY_DIR}/tests/data/<name>/: boot.bin, variants/<variant>.bin
# for every VARIANTS entry ("variant key=value ...": scripts/mkboot.py sets each key in the image)
# and app0/sce_sys/param.sfo titled TITLE. All are version 2 boot files with capabilities 1. Makes
# the target <name>, built by default.
function(kv8_guest_package name)
  cmake_parse_arguments(G "" "GUEST;IMPORTS;TITLE;COMMENT" "VARIANTS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(out ${CMAKE_BINARY_DIR}/tests/data/${name})
  set(mkboot Python3::Interpreter ${KV8_ROOT}/scripts/mkboot.py)
  set(boot_args --imports ${G_IMPORTS} --version 2 --caps 1)
  set(outputs ${out}/boot.bin)
  set(commands COMMAND ${mkboot} ${G_GUEST} ${out}/boot.bin ${boot_args})
  foreach(entry IN LISTS G_VARIANTS)
    separate_arguments(entry)
    list(POP_FRONT entry variant)
    set(sets)
    foreach(setting IN LISTS entry)
      list(APPEND sets --set ${setting})
    endforeach()
    list(APPEND outputs ${out}/variants/${variant}.bin)
    list(APPEND commands COMMAND ${mkboot} ${G_GUEST} ${out}/variants/${variant}.bin ${boot_args}
         ${sets})
  endforeach()
  set(dirs ${out}/app0/sce_sys)
  if(G_VARIANTS)
    list(APPEND dirs ${out}/variants)
  endif()
  list(APPEND outputs ${out}/app0/sce_sys/param.sfo)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dirs}
    ${commands}
    COMMAND Python3::Interpreter ${KV8_ROOT}/scripts/mksfo.py ${out}/app0/sce_sys/param.sfo
            "TITLE=${G_TITLE}" TITLE_ID=KVXX00001 APP_VER=01.00 ATTRIBUTE=int:0
    DEPENDS ${G_GUEST} ${G_IMPORTS} ${KV8_ROOT}/scripts/mkboot.py ${KV8_ROOT}/scripts/mksfo.py
    COMMENT "${G_COMMENT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
