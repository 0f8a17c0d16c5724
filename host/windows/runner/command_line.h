#ifndef RUNNER_COMMAND_LINE_H_
#define RUNNER_COMMAND_LINE_H_

// The program's arguments as the application receives them: the command line split the
// Windows way, the program name dropped, each element in UTF-8.

#include <string>
#include <vector>

namespace runner {

// `text` in UTF-8; empty for a null or empty text and for one that is not valid UTF-16 (an
// unpaired surrogate).
std::string Utf8FromUtf16(const wchar_t* text);

// Every element of `argv` after the first, converted with Utf8FromUtf16.
std::vector<std::string> ArgumentsFromArgv(int argc, wchar_t** argv);

// The process's own command line (GetCommandLineW) split and converted; empty when the split
// fails.
std::vector<std::string> GetCommandLineArguments();

}  // namespace runner

#endif  // RUNNER_COMMAND_LINE_H_
