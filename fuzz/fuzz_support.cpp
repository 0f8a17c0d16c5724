/*
 * Ends a failed check by abort, not by an exception, so no target's catch swallows it.
 */
#include "fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzing {

void violated(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz property violated: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

}  // namespace fuzzing
