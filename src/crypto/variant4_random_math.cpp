/*
 * Turns a block height into a program of 60 to 70 integer operations closed by RET, and runs such
 * a program on nine 32-bit registers. The generator draws its choices from a chain of BLAKE-256
 * digests seeded by the height and places operations on a simulated processor with three units. An
 * attempt that ends too short or without using r8 is dropped, and the next one continues from
 * where the byte stream stopped. The order of draws is therefore part of the result: one draw more
 * or less shifts everything after it.
 */
#include "crypto/variant4_random_math.h"

#include <algorithm>
#include <cstring>

#include "crypto/blake256.h"

namespace
{
  // The generator's model processor.
  constexpr int target_latency = 45;
  constexpr int min_ops = 60;
  constexpr int max_rejections = 64;
  constexpr int max_steps = 256;
  // These three tables are indexed by opcode, MUL first and XOR last: cycles in the main model,
  // cycles in the faster model, and the number of units that can take the operation. Only unit 0
  // multiplies.
  constexpr int op_cycles[6] = {3, 2, 1, 2, 2, 1};
  constexpr int op_cycles2[6] = {3, 1, 1, 1, 1, 1};
  constexpr int op_units[6] = {1, 3, 3, 3, 3, 3};

  // A 32-byte block that refills itself with its own BLAKE-256 digest.
  class random_bytes
  {
  public:
    // Position 32 marks the block as used up, so the first draw hashes the seed and the seed bytes
    // are never handed out.
    explicit random_bytes(uint64_t height) : m_block{}, m_pos(32)
    {
      for (int i = 0; i < 8; ++i)
        m_block[i] = uint8_t(height >> (8 * i));
      m_block[20] = 0xDA;
    }

    uint8_t take1()
    {
      refill_for(1);
      return m_block[m_pos++];
    }

    uint32_t take4()
    {
      refill_for(4);
      const uint32_t v = uint32_t(m_block[m_pos]) | (uint32_t(m_block[m_pos + 1]) << 8) |
                         (uint32_t(m_block[m_pos + 2]) << 16) | (uint32_t(m_block[m_pos + 3]) << 24);
      m_pos += 4;
      return v;
    }

  private:
    void refill_for(int n)
    {
      // A draw never spans two digests: at position 30, take4 skips the last two bytes and starts
      // on a new block.
      if (m_pos + n > 32)
      {
        cn_final_blake256(m_block, 32, m_block);
        m_pos = 0;
      }
    }

    uint8_t m_block[32];
    int m_pos;
  };

  inline bool is_rotation(int op) { return op == ROR || op == ROL; }

  inline uint32_t rotr32(uint32_t x, uint32_t n)
  {
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
  }

  inline uint32_t rotl32(uint32_t x, uint32_t n)
  {
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
  }
}

void random_math_generate(random_math_instruction *program, uint64_t height)
{
  random_bytes rnd(height);
  for (;;)
  {
    int latency[9] = {}, latency2[9] = {};
    // The low byte numbers the value a register holds, the next byte is the operation that wrote
    // it, and the third is the number of its source value. r4 to r8 share 0xFF, so ADD r0, r5
    // counts as a repeat when ADD r0, r4 was the last write to r0.
    uint32_t last[9] = {0, 1, 2, 3, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    // There is one row beyond the target because an ADD starting at cycle 44 also occupies cycle
    // 45.
    bool busy[target_latency + 1][3] = {};
    bool rotated[4] = {};
    int rotation_count = 0, rejections = 0, steps = 0, size = 0;
    bool r8_used = false;

    // Phase 1: schedule operations until every variable register sits at the
    // end of a 45-cycle dependency chain.
    while ((latency[0] < target_latency || latency[1] < target_latency || latency[2] < target_latency ||
            latency[3] < target_latency) &&
           rejections < max_rejections)
    {
      // Only operations that would end past the last cycle count as rejections. The other refusals
      // just continue, and this cap bounds them.
      if (++steps > max_steps)
        break;
      const uint8_t v = rnd.take1();
      int op;
      switch (v & 7)
      {
      case 0:
      case 1:
      case 2:
        op = MUL;
        break;
      case 3:
        op = ADD;
        break;
      case 4:
        op = SUB;
        break;
      case 5:
        op = rnd.take1() < 128 ? ROR : ROL;
        break;
      default:
        op = XOR;
        break;
      }
      // Bits 0 to 2 pick the operation, 3 and 4 the destination, 5 to 7 the source: 0x6B gives ADD
      // r1, r3. r8 is reached only through the substitution below.
      const int dst = (v >> 3) & 3;
      int src = v >> 5;
      // x - x, x ^ x and x + x would cancel or lose the register; use r8.
      if ((op == ADD || op == SUB || op == XOR) && src == dst)
        src = 8;
      if (is_rotation(op) && rotated[dst])
        continue;
      // The same operation with the same source as the register's last
      // writer would partly undo it.
      if (op != MUL && (last[dst] & 0xFFFF00) == ((uint32_t(op) << 8) + ((last[src] & 0xFF) << 16)))
        continue;

      int t = std::max(latency[dst], latency[src]);
      int unit = -1;
      while (t < target_latency)
      {
        // Trying the highest unit first keeps unit 0, the only one MUL can use, free for longer.
        for (int u = op_units[op] - 1; u >= 0; --u)
        {
          if (busy[t][u])
            continue;
          if (op == ADD && busy[t + 1][u])
            continue;
          if (is_rotation(op) && t < rotation_count * op_cycles[op])
            continue;
          unit = u;
          break;
        }
        if (unit >= 0)
          break;
        ++t;
      }
      if (t > latency[dst] + 7)
        continue;
      const int t2 = t + op_cycles[op];
      // When no unit was found, t is 45 and any operation ends later than that, so this test also
      // keeps unit -1 from being used as an index.
      if (t2 > target_latency)
      {
        ++rejections;
        continue;
      }

      if (is_rotation(op))
        ++rotation_count;
      busy[t][unit] = true;
      if (op == ADD)
        busy[t + 1][unit] = true;
      latency[dst] = t2;
      latency2[dst] = std::max(latency2[dst], latency2[src]) + op_cycles2[op];
      rotated[dst] = is_rotation(op);
      last[dst] = uint32_t(size) + (uint32_t(op) << 8) + ((last[src] & 0xFF) << 16);
      program[size] = random_math_instruction{uint8_t(op), uint8_t(dst), uint8_t(src), 0};
      if (src == 8)
        r8_used = true;
      if (op == ADD)
        program[size].imm = rnd.take4();
      if (++size == min_ops)
        break;
    }

    // Phase 2: pad until the faster model also reaches the target on one register.
    const int p = size;
    while (size < RANDOM_MATH_MAX_OPS && latency2[0] < target_latency && latency2[1] < target_latency &&
           latency2[2] < target_latency && latency2[3] < target_latency)
    {
      // Writing the least advanced register from the most advanced one extends the longest chain
      // at each step: from 38, ROR, MUL and MUL give 39, 42 and 45. Padding stops at 70 operations
      // even if 45 is not reached.
      int lo = 0, hi = 0;
      for (int i = 1; i < 4; ++i)
      {
        if (latency2[i] < latency2[lo])
          lo = i;
        if (latency2[i] > latency2[hi])
          hi = i;
      }
      static constexpr int pattern[3] = {ROR, MUL, MUL};
      const int op = pattern[(size - p) % 3];
      latency[lo] = latency[hi] + op_cycles[op];
      latency2[lo] = latency2[hi] + op_cycles2[op];
      program[size++] = random_math_instruction{uint8_t(op), uint8_t(lo), uint8_t(hi), 0};
    }

    if (r8_used && size >= min_ops && size <= RANDOM_MATH_MAX_OPS)
    {
      // RET can land at index 70, so the caller's array needs RANDOM_MATH_PROGRAM_SIZE entries.
      program[size] = random_math_instruction{RET, 0, 0, 0};
      return;
    }
  }
}

namespace
{
  // One instruction; returns false at RET.
  inline bool step(const random_math_instruction &ins, uint32_t *r)
  {
    const uint32_t s = r[ins.src];
    uint32_t &d = r[ins.dst];
    switch (ins.op)
    {
    case MUL:
      d *= s;
      return true;
    case ADD:
      d += s + ins.imm;
      return true;
    case SUB:
      d -= s;
      return true;
    case ROR:
      d = rotr32(d, s);
      return true;
    case ROL:
      d = rotl32(d, s);
      return true;
    case XOR:
      d ^= s;
      return true;
    default:
      return false;
    }
  }
}

void random_math_run(const random_math_instruction *program, uint32_t *registers)
{
  // Unrolled over the 70 slots: slot k always meets the same operation within
  // one hash, so each slot's branch is predicted perfectly.
#define SLOT(k)                                  \
  if (!step(program[k], registers))              \
    return;
#define SLOT10(k) SLOT(k) SLOT(k + 1) SLOT(k + 2) SLOT(k + 3) SLOT(k + 4) SLOT(k + 5) SLOT(k + 6) SLOT(k + 7) SLOT(k + 8) SLOT(k + 9)
  // A program of 70 operations ends by running out of slots, without its RET being read.
  SLOT10(0) SLOT10(10) SLOT10(20) SLOT10(30) SLOT10(40) SLOT10(50) SLOT10(60)
#undef SLOT10
#undef SLOT
}
