// Process entry of the size-optimised player, in place of the C run-time's start-up: the program
// has no arguments, no static constructors and no thread-local data, and msvcrt.dll initialises
// itself when it is loaded, so the entry only calls WinMain and ends the process with its status.
// Linked only with -nostartfiles (EMBER_TINY); the build fails if any object needs a constructor.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);

namespace {

// WinMain's command line: the process's without the program's name (in double quotes when it
// holds spaces) and the blanks after it.
char* argumentsOf(char* line) {
  if (*line == '"') {
    ++line;
    while (*line != '\0' && *line != '"') ++line;
    if (*line == '"') ++line;
  } else {
    while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
  }
  while (*line == ' ' || *line == '\t') ++line;
  return line;
}

}  // namespace

// Windows enters with the stack aligned to 4 bytes only.
extern "C" [[noreturn]] __attribute__((force_align_arg_pointer)) void emberStart() {
  std::exit(WinMain(GetModuleHandleA(nullptr), nullptr, argumentsOf(GetCommandLineA()), SW_SHOWDEFAULT));
}

// Text formatting goes to msvcrt.dll's vsnprintf instead of MinGW's own implementation (about
// 22 KB with its floating-point conversion): the only formatting in what the player links is the
// error text of the loader for images from outside, which the player never calls, but its
// reference alone would pull the implementation in (linked with --wrap=__mingw_vsnprintf).
// msvcrt.dll's leaves a truncated text unterminated (and answers -1): terminated here.
extern "C" int __wrap___mingw_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  const int n = _vsnprintf(buffer, size, format, args);
  if (size > 0 && (n < 0 || static_cast<size_t>(n) >= size)) buffer[size - 1] = '\0';
  return n;
}

// libmingwex's math functions report a domain or range error through this hook, which passes it
// to a handler installed with __mingw_setusermatherr. Nothing here installs one, so the hook does
// nothing, as libmingw32's own does without a handler (the functions still set errno).
extern "C" void __mingw_raise_matherr(int, const char*, double, double, double) {}
