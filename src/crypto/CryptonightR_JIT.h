#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/variant4_random_math.h"

// x86-64 code for a random-math program. The routine takes the address of
// r0..r8 in rdi (System V), writes r0..r3 back, and keeps rbx, rbp, r15 and
// the stack pointer. Between its prologue and epilogue it holds r4 in the
// stack-pointer register, so it must run with signals blocked.
using random_math_routine = void (*)(uint32_t *registers);

struct random_math_template
{
  uint8_t size;
  uint8_t code[9];
};

// Indexed by c = opcode bits | dst << 3 | source << 5, where the opcode bits
// are 0 for MUL and op + 2 otherwise, and the source is dst when src is r8.
extern const random_math_template random_math_op_templates[256];
extern const random_math_template random_math_count_templates[256];

constexpr std::size_t RANDOM_MATH_PROLOGUE_SIZE = 45;
constexpr std::size_t RANDOM_MATH_EPILOGUE_SIZE = 23;
extern const uint8_t random_math_prologue[RANDOM_MATH_PROLOGUE_SIZE];
extern const uint8_t random_math_epilogue[RANDOM_MATH_EPILOGUE_SIZE];

// 0 on success, -1 when the code does not fit in `size` bytes.
int random_math_compile(const random_math_instruction *program, uint8_t *buffer, std::size_t size);
