#pragma once

// One fuzz target per reader of outside input. A target file defines its entry with
// PALOMET_FUZZ_TARGET(name) { ... } and checks the properties it cares about with FUZZ_CHECK;
// an exception it lets escape is a finding too (readers may only fail with their own errors).
//
// Built with -DPALOMET_FUZZ=ON, each target is a libFuzzer program (fuzz_<name>). In every
// build, all targets are also compiled into one replay program (fuzz_replay <name> <files or
// folders>) that feeds each file to the target once: the test suite replays the seed corpus
// and every saved crash input that way, without a fuzzer runtime.

#include <cstddef>
#include <cstdint>

namespace fuzzing {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Registers a target of the replay program; returns true.
bool registerTarget(const char* name, TargetFunction function);

// A checked property failed: prints it and aborts (a crash for the fuzzer and the replay).
[[noreturn]] void violated(const char* condition, const char* file, int line);

}  // namespace fuzzing

#ifdef PALOMET_LIBFUZZER
#define PALOMET_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define PALOMET_FUZZ_TARGET(name)                                                                        \
  static int fuzzTarget_##name(const std::uint8_t* data, std::size_t size);                             \
  [[maybe_unused]] static const bool registered_##name = ::fuzzing::registerTarget(#name, &fuzzTarget_##name); \
  static int fuzzTarget_##name(const std::uint8_t* data, std::size_t size)
#endif

#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) ::fuzzing::violated(#condition, __FILE__, __LINE__); \
  } while (0)
