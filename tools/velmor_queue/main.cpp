// velmor-queue: the process entry. Windows gives the arguments in UTF-16
// and the system's own platform; elsewhere they come in UTF-8 and the
// checker reads and converts the queue by itself.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tools/velmor_queue/checker_command.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/win32_platform.h"
#endif

namespace {

int Finish(const velmor::checker::TCheckerOutput& output) {
  std::fwrite(output.Out.data(), 1, output.Out.size(), stdout);
  std::fwrite(output.Err.data(), 1, output.Err.size(), stderr);
  return output.ExitCode;
}

int Run(const std::vector<std::u16string>& arguments, velmor::TPlatform* systemPlatform) {
  try {
    return Finish(velmor::checker::RunChecker(arguments, systemPlatform));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velmor-queue: %s\n", error.what());
    return velmor::checker::UsageExitCode;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return Run(arguments, &velmor::Win32Platform());
}
#else
int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(velmor::FromUtf8(argv[i]));
  return Run(arguments, nullptr);
}
#endif
