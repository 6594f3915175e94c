// Binary files built into the program with the assembler's .incbin, so a
// file of many megabytes costs no compile time and is not touched until it
// is read.
//
//   PELORIN_NN_EMBED(dust_v4, "/abs/path/dust.kvnn")
//   std::span<const uint8_t> bytes = PELORIN_NN_EMBEDDED(dust_v4);
//
// The path is a string literal the assembler opens (absolute, or relative to
// its working folder); the build must list the file as a dependency of the
// source that embeds it. Use at namespace scope in one .cpp file.
#pragma once

#include <cstdint>
#include <span>

#define PELORIN_NN_EMBED(sym, path)                                   \
  __asm__(".pushsection .rodata\n"                                    \
          ".balign 16\n"                                              \
          ".global pelorin_nn_" #sym "_start\n"                       \
          "pelorin_nn_" #sym "_start:\n"                              \
          ".incbin \"" path "\"\n"                                    \
          ".global pelorin_nn_" #sym "_end\n"                         \
          "pelorin_nn_" #sym "_end:\n"                                \
          ".popsection\n");                                           \
  extern "C" const uint8_t pelorin_nn_##sym##_start[];                \
  extern "C" const uint8_t pelorin_nn_##sym##_end[];

#define PELORIN_NN_EMBEDDED(sym) \
  std::span<const uint8_t>(pelorin_nn_##sym##_start, pelorin_nn_##sym##_end)
