#include "crypto/CryptonightR_JIT.h"

#include <cstring>

const uint8_t random_math_prologue[RANDOM_MATH_PROLOGUE_SIZE] = {
    0x4C, 0x8B, 0xD7,        // mov r10, rdi
    0x53,                    // push rbx
    0x55,                    // push rbp
    0x41, 0x57,              // push r15
    0x4C, 0x8B, 0xDC,        // mov r11, rsp
    0x41, 0x8B, 0x1A,        // mov ebx, [r10]
    0x41, 0x8B, 0x72, 0x04,  // mov esi, [r10 + 4]
    0x41, 0x8B, 0x7A, 0x08,  // mov edi, [r10 + 8]
    0x41, 0x8B, 0x6A, 0x0C,  // mov ebp, [r10 + 12]
    0x41, 0x8B, 0x62, 0x10,  // mov esp, [r10 + 16]
    0x45, 0x8B, 0x7A, 0x14,  // mov r15d, [r10 + 20]
    0x41, 0x8B, 0x42, 0x18,  // mov eax, [r10 + 24]
    0x41, 0x8B, 0x52, 0x1C,  // mov edx, [r10 + 28]
    0x45, 0x8B, 0x4A, 0x20,  // mov r9d, [r10 + 32]
};

const uint8_t random_math_epilogue[RANDOM_MATH_EPILOGUE_SIZE] = {
    0x49, 0x8B, 0xE3,        // mov rsp, r11
    0x41, 0x89, 0x1A,        // mov [r10], ebx
    0x41, 0x89, 0x72, 0x04,  // mov [r10 + 4], esi
    0x41, 0x89, 0x7A, 0x08,  // mov [r10 + 8], edi
    0x41, 0x89, 0x6A, 0x0C,  // mov [r10 + 12], ebp
    0x41, 0x5F,              // pop r15
    0x5D,                    // pop rbp
    0x5B,                    // pop rbx
    0xC3,                    // ret
};

namespace
{
  // r0..r8 -> ebx, esi, edi, ebp, esp, r15d, eax, edx, r9d (register numbers).
  constexpr uint8_t reg_of[9] = {3, 6, 7, 5, 4, 15, 0, 2, 9};
  constexpr uint8_t r8_reg = 9;
  constexpr uint8_t ecx = 1;

  struct template_tables
  {
    random_math_template op[256];
    random_math_template count[256];

    constexpr template_tables() : op{}, count{}
    {
      for (int c = 0; c < 256; ++c)
      {
        const int opbits = c & 7;
        const uint8_t d = reg_of[(c >> 3) & 3];
        const int srcf = c >> 5;
        const bool same = srcf == ((c >> 3) & 3);
        random_math_template &t = op[c];
        auto put = [&t](uint8_t b) { t.code[t.size++] = b; };
        switch (opbits)
        {
        case 0:
        case 1:
        case 2:
        {
          // imul D, S (D in the reg field); a square when the source is D.
          const uint8_t s = reg_of[srcf];
          if (s >= 8)
            put(0x41);
          put(0x0F);
          put(0xAF);
          put(uint8_t(0xC0 | (d << 3) | (s & 7)));
          break;
        }
        case 3:
        case 4:
        case 7:
        {
          // add/sub/xor D, S with S in the reg field; a source equal to the
          // destination means r8.
          const uint8_t s = same ? r8_reg : reg_of[srcf];
          if (s >= 8)
            put(0x44);
          put(opbits == 3 ? 0x01 : opbits == 4 ? 0x29 : 0x31);
          put(uint8_t(0xC0 | ((s & 7) << 3) | d));
          if (opbits == 3)
          {
            // add D, imm32: the placeholder is replaced by the instruction's constant.
            put(0x81);
            put(uint8_t(0xC0 | d));
            put(0xFF);
            put(0xFF);
            put(0xFF);
            put(0x7F);
          }
          break;
        }
        case 5:
        case 6:
        {
          put(0xD3);  // ror D, cl / rol D, cl
          put(uint8_t((opbits == 5 ? 0xC8 : 0xC0) | d));
          random_math_template &m = count[c];
          const uint8_t s = reg_of[srcf];
          if (s >= 8)
            m.code[m.size++] = 0x44;
          m.code[m.size++] = 0x89;  // mov ecx, S
          m.code[m.size++] = uint8_t(0xC0 | ((s & 7) << 3) | ecx);
          break;
        }
        }
      }
    }
  };

  constexpr template_tables tables{};

  bool append(uint8_t *buffer, std::size_t size, std::size_t &pos, const random_math_template &t)
  {
    if (t.size > size - pos)
      return false;
    std::memcpy(buffer + pos, t.code, t.size);
    pos += t.size;
    return true;
  }
}

#define TEMPLATE_ROW(k, i) tables.k[i], tables.k[i + 1], tables.k[i + 2], tables.k[i + 3]
#define TEMPLATE_16(k, i) TEMPLATE_ROW(k, i), TEMPLATE_ROW(k, i + 4), TEMPLATE_ROW(k, i + 8), TEMPLATE_ROW(k, i + 12)
#define TEMPLATE_256(k)                                                                                       \
  TEMPLATE_16(k, 0), TEMPLATE_16(k, 16), TEMPLATE_16(k, 32), TEMPLATE_16(k, 48), TEMPLATE_16(k, 64),         \
      TEMPLATE_16(k, 80), TEMPLATE_16(k, 96), TEMPLATE_16(k, 112), TEMPLATE_16(k, 128), TEMPLATE_16(k, 144), \
      TEMPLATE_16(k, 160), TEMPLATE_16(k, 176), TEMPLATE_16(k, 192), TEMPLATE_16(k, 208), TEMPLATE_16(k, 224), \
      TEMPLATE_16(k, 240)
const random_math_template random_math_op_templates[256] = {TEMPLATE_256(op)};
const random_math_template random_math_count_templates[256] = {TEMPLATE_256(count)};
#undef TEMPLATE_256
#undef TEMPLATE_16
#undef TEMPLATE_ROW

int random_math_compile(const random_math_instruction *program, uint8_t *buffer, std::size_t size)
{
  if (size < RANDOM_MATH_PROLOGUE_SIZE)
    return -1;
  std::memcpy(buffer, random_math_prologue, RANDOM_MATH_PROLOGUE_SIZE);
  std::size_t pos = RANDOM_MATH_PROLOGUE_SIZE;

  // ecx keeps a rotation count while its source register is unchanged.
  int cached = -1;
  for (int i = 0; i < RANDOM_MATH_PROGRAM_SIZE; ++i)
  {
    const random_math_instruction &ins = program[i];
    if (ins.op == RET)
    {
      if (size - pos < RANDOM_MATH_EPILOGUE_SIZE)
        return -1;
      std::memcpy(buffer + pos, random_math_epilogue, RANDOM_MATH_EPILOGUE_SIZE);
      return 0;
    }
    const int source = ins.src == 8 ? ins.dst : ins.src;
    const int opbits = ins.op == MUL ? 0 : ins.op + 2;
    const int c = opbits | (ins.dst << 3) | (source << 5);
    if ((ins.op == ROR || ins.op == ROL) && ins.src != cached)
    {
      if (!append(buffer, size, pos, random_math_count_templates[c]))
        return -1;
      cached = ins.src;
    }
    if (ins.dst == cached)
      cached = -1;
    if (!append(buffer, size, pos, random_math_op_templates[c]))
      return -1;
    if (ins.op == ADD)
      std::memcpy(buffer + pos - 4, &ins.imm, 4);
  }
  // A program without RET is not one the generator makes.
  return -1;
}
