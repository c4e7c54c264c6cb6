#pragma once

#include <cstddef>
#include <cstdint>

// The random integer program of slow-hash variant 4, chosen by the block
// height. Generation is consensus: every node must derive the same program,
// so the generator's constants and rules here must never change.

enum random_math_op : uint8_t
{
  MUL = 0,
  ADD = 1,
  SUB = 2,
  ROR = 3,
  ROL = 4,
  XOR = 5,
  RET = 6,
};

struct random_math_instruction
{
  uint8_t op;
  uint8_t dst;  // 0..3
  uint8_t src;  // 0..8
  uint32_t imm; // ADD only
};

// 60 to 70 operations and the closing RET.
constexpr int RANDOM_MATH_MAX_OPS = 70;
constexpr int RANDOM_MATH_PROGRAM_SIZE = RANDOM_MATH_MAX_OPS + 1;
// r0..r3 are the variable registers, r4..r8 the per-iteration inputs.
constexpr int RANDOM_MATH_REGISTERS = 9;

void random_math_generate(random_math_instruction *program, uint64_t height);
void random_math_run(const random_math_instruction *program, uint32_t *registers);
