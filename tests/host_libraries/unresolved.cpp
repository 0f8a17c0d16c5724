// A library that needs a symbol no library provides: loading it with every symbol bound fails.
extern "C" int palometMissingDependency(int);
extern "C" __attribute__((visibility("default"))) int palometRunApplication(int argc, const char* const*) {
  return palometMissingDependency(argc);
}
