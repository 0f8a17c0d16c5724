/*
 * Hands the command line to palometRunApplication, whose return value becomes the exit code.
 */
#include "station/app_entry.h"

int main(int argc, char** argv) { return palometRunApplication(argc, argv); }
