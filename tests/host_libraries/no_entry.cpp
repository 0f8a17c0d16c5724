// A library without the application entry.
extern "C" __attribute__((visibility("default"))) int palometSomethingElse() { return 0; }
