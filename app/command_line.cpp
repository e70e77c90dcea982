/*
 * One scanner walks the text by a position its caller keeps: each call skips separators and
 * gathers one argument, and the first empty result ends the loop.
 */
#include "app/command_line.h"

namespace velmor {

namespace {

// Takes the next argument from text at pos; empty when there is none.
std::u16string NextArgument(std::u16string_view text, std::size_t& pos) {
  for (;;) {
    while (pos < text.size() && text[pos] <= u' ') ++pos;
    // Skipping the pair here makes an empty quoted argument vanish instead of ending the list
    // early.
    if (pos + 1 < text.size() && text[pos] == u'"' && text[pos + 1] == u'"')
      pos += 2;
    else
      break;
  }
  std::u16string argument;
  while (pos < text.size() && text[pos] > u' ') {
    // Quotes may open in mid-argument: a"b c"d gives ab cd. An unclosed one runs to the end.
    if (text[pos] == u'"') {
      ++pos;
      while (pos < text.size() && text[pos] != u'"') argument += text[pos++];
      if (pos < text.size()) ++pos;
    } else {
      argument += text[pos++];
    }
  }
  return argument;
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
  std::size_t pos = 0;
  NextArgument(commandLine, pos);  // the program itself
  std::vector<std::u16string> arguments;
  for (std::u16string argument = NextArgument(commandLine, pos); !argument.empty();
       argument = NextArgument(commandLine, pos))
    arguments.push_back(std::move(argument));
  return arguments;
}

}  // namespace velmor
