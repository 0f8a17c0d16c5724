#include "command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace runner {

std::string Utf8FromUtf16(const wchar_t* text) {
  if (text == nullptr) return {};
  // The length asked first counts the terminating zero.
  const int target_length =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr) - 1;
  if (target_length <= 0) return {};
  // Converted without the terminating zero, into exactly that length.
  const int input_length = static_cast<int>(std::wcslen(text));
  std::string utf8(static_cast<size_t>(target_length), '\0');
  const int converted = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, input_length, utf8.data(),
                                              target_length, nullptr, nullptr);
  if (converted == 0) return {};
  return utf8;
}

std::vector<std::string> ArgumentsFromArgv(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  // The first element is the program's name.
  for (int i = 1; i < argc; ++i) arguments.push_back(Utf8FromUtf16(argv[i]));
  return arguments;
}

std::vector<std::string> GetCommandLineArguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return {};
  std::vector<std::string> arguments = ArgumentsFromArgv(argc, argv);
  ::LocalFree(argv);
  return arguments;
}

}  // namespace runner
