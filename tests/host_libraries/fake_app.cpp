// A stand-in for the application library that the loader's tests load: its entry writes which
// library it is and the arguments it received (one a line, hex-encoded) into the file named by
// LOADER_TEST_RECORD, and returns the code in LOADER_TEST_EXIT (0 when unset).

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int palometRunApplication(int argc, const char* const* argv) {
  const char* record = std::getenv("LOADER_TEST_RECORD");
  if (record == nullptr) return 99;
  std::FILE* file = std::fopen(record, "w");
  if (file == nullptr) return 98;
  std::fprintf(file, "%s %d\n", FAKE_APP_NAME, argc);
  for (int i = 0; i < argc; ++i) {
    for (const char* c = argv[i]; *c != '\0'; ++c) std::fprintf(file, "%02x", static_cast<unsigned char>(*c));
    std::fprintf(file, "\n");
  }
  std::fprintf(file, "%s\n", argv[argc] == nullptr ? "end" : "unterminated");
  std::fclose(file);
  const char* code = std::getenv("LOADER_TEST_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
