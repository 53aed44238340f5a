#pragma once

// The folders the test programs find their fixtures (tests/data) and the build in. Their names
// live in one source file the build writes (kv8_test_paths.cpp), not on each test file's compile
// line, so a test file compiles to the same text in every clone of the tree.
extern "C" const char kv8_test_data_dir[];
extern "C" const char kv8_binary_dir[];

#define KV8_TEST_DATA_DIR kv8_test_data_dir
#define KV8_BINARY_DIR kv8_binary_dir
