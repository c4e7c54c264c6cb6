/*
 * Tests the per-height random programs from generator to machine code. A height yields a list of
 * instructions ending in RET, which is checked for shape and compared with a plain generator. The
 * interpreter is checked against hand-worked results and a plain interpreter, and then serves as
 * the judge of the compiled routine. compiled_size predicts the length of the machine code
 * independently, so that the compiler's buffer check can be tested to the byte. Compiled code runs
 * from a code_page, which has to be made writable before compiling and executable before the call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/CryptonightR_JIT.h"
#include "crypto/variant4_random_math.h"
#include "platform/memory.h"
#include "slow_hash_reference.h"

namespace
{
namespace random_math_test
{
namespace
{
  // Fixed, and printed on a mismatch, so that a failing set of registers can be produced again.
  constexpr unsigned seed = 1806260;

  // The smallest heights, a run of neighbours, and the largest 32-bit and 64-bit values, the last
  // of which has its upper half set.
  const uint64_t heights[] = {0, 1, 2, 1806260, 1806261, 1806262, 1806263, 1806264, 1806265, 1806266, 1806267,
                              1806268, 1806269, 4000000, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};

  // The count leaves out the RET, so p[n] is the RET itself. If there is none, the result is
  // RANDOM_MATH_PROGRAM_SIZE, which is not a valid index.
  int program_length(const random_math_instruction *p)
  {
    int n = 0;
    while (n < RANDOM_MATH_PROGRAM_SIZE && p[n].op != RET)
      ++n;
    return n;
  }

  // Repeats the compiler's rule for loading rotation counts, because the code length depends on
  // it. The program must end in RET, as the loop has no other bound.
  std::size_t compiled_size(const random_math_instruction *p)
  {
    std::size_t size = RANDOM_MATH_PROLOGUE_SIZE + RANDOM_MATH_EPILOGUE_SIZE;
    int cached = -1;
    for (int i = 0; p[i].op != RET; ++i)
    {
      // The index has three bits for the source, so source 8 does not fit and is written as the
      // destination's own number. ADD with dst 1 and src 8 becomes 3 | 1 << 3 | 1 << 5 = 43.
      const int source = p[i].src == 8 ? p[i].dst : p[i].src;
      const int c = (p[i].op == MUL ? 0 : p[i].op + 2) | (p[i].dst << 3) | (source << 5);
      // Rotations take their count from ecx. A load is added only when ecx does not already hold
      // the value of this source register.
      if ((p[i].op == ROR || p[i].op == ROL) && p[i].src != cached)
      {
        size += random_math_count_templates[c].size;
        cached = p[i].src;
      }
      // Writing the register that ecx was copied from makes the copy stale. This has to come after
      // the load above, so that a register rotated by itself is loaded and then forgotten at once.
      if (p[i].dst == cached)
        cached = -1;
      size += random_math_op_templates[c].size;
    }
    return size;
  }

  // The permissions of the mapping that holds p, as the kernel reports them
  // ("rw-p", "r-xp"); empty when /proc is not there.
  std::string mapping_permissions(const void *p)
  {
    std::ifstream maps("/proc/self/maps");
    const unsigned long address = reinterpret_cast<unsigned long>(p);
    std::string line;
    while (std::getline(maps, line))
    {
      unsigned long lo = 0, hi = 0;
      char perms[5] = {};
      // The end address of a mapping is exclusive, so an address equal to hi belongs to the next
      // one.
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && address >= lo && address < hi)
        return perms;
    }
    return "";
  }

  // Executable memory for the compiled routine, flipped to read+execute
  // before the call; signals are blocked while the routine runs.
  class code_page
  {
  public:
    // The pointer is null when the system refuses the mapping, so each test checks data() and
    // skips before it uses the page.
    code_page() : m_p(static_cast<uint8_t *>(platform::map_code_memory(4096))) {}
    ~code_page() { platform::unmap_code_memory(m_p, 4096); }
    uint8_t *data() { return m_p; }
    bool writable() { return platform::make_code_writable(m_p, 4096); }
    bool executable() { return platform::make_code_executable(m_p, 4096); }

  private:
    uint8_t *m_p;
  };
}

TEST(random_math, prologue_and_epilogue_have_their_sizes)
{
  EXPECT_EQ(RANDOM_MATH_PROLOGUE_SIZE, 45u);
  EXPECT_EQ(RANDOM_MATH_EPILOGUE_SIZE, 23u);
  EXPECT_EQ(random_math_prologue[0], 0x4C);
  EXPECT_EQ(random_math_prologue[44], 0x20);
  EXPECT_EQ(random_math_epilogue[22], 0xC3);
  // The full sequences are pinned as well as the spot values, since compiled code begins and ends
  // with exactly these bytes.
  const uint8_t prologue[45] = {0x4C, 0x8B, 0xD7, 0x53, 0x55, 0x41, 0x57, 0x4C, 0x8B, 0xDC, 0x41, 0x8B,
                                0x1A, 0x41, 0x8B, 0x72, 0x04, 0x41, 0x8B, 0x7A, 0x08, 0x41, 0x8B, 0x6A,
                                0x0C, 0x41, 0x8B, 0x62, 0x10, 0x45, 0x8B, 0x7A, 0x14, 0x41, 0x8B, 0x42,
                                0x18, 0x41, 0x8B, 0x52, 0x1C, 0x45, 0x8B, 0x4A, 0x20};
  const uint8_t epilogue[23] = {0x49, 0x8B, 0xE3, 0x41, 0x89, 0x1A, 0x41, 0x89, 0x72, 0x04, 0x41, 0x89,
                                0x7A, 0x08, 0x41, 0x89, 0x6A, 0x0C, 0x41, 0x5F, 0x5D, 0x5B, 0xC3};
  EXPECT_EQ(0, std::memcmp(random_math_prologue, prologue, sizeof(prologue)));
  EXPECT_EQ(0, std::memcmp(random_math_epilogue, epilogue, sizeof(epilogue)));
  for (const random_math_template &t : random_math_op_templates)
  {
    // The cases of the next test show both ends of the range: a two-byte sub and a nine-byte add
    // that includes its 32-bit immediate.
    EXPECT_GE(t.size, 2);
    EXPECT_LE(t.size, 9);
  }
}

// Encodings of the operation table: D in ebx, esi, edi, ebp for r0..r3;
// sources r4..r8 in esp, r15d, eax, edx, r9d; rotation counts in ecx.
TEST(random_math, templates_encode_the_register_map)
{
  // c packs the operation into the low three bits, the destination into the next two and the
  // source into the top three. For add, sub and xor a source equal to the destination means r8,
  // while for mul it means a square. The count bytes are filled only for rotations.
  struct case_t
  {
    const char *what;
    int c;
    std::vector<uint8_t> op, count;
  };
  const case_t cases[] = {
      {"imul ebx, r15d", 0 | 0 << 3 | 5 << 5, {0x41, 0x0F, 0xAF, 0xDF}, {}},
      {"imul ebp, ebp (square)", 2 | 3 << 3 | 3 << 5, {0x0F, 0xAF, 0xED}, {}},
      {"add esi, r9d; add esi, imm", 3 | 1 << 3 | 1 << 5, {0x44, 0x01, 0xCE, 0x81, 0xC6, 0xFF, 0xFF, 0xFF, 0x7F}, {}},
      {"sub edi, eax", 4 | 2 << 3 | 6 << 5, {0x29, 0xC7}, {}},
      {"ror ebp, cl after mov ecx, esp", 5 | 3 << 3 | 4 << 5, {0xD3, 0xCD}, {0x89, 0xE1}},
      {"rol ebx, cl after mov ecx, r15d", 6 | 0 << 3 | 5 << 5, {0xD3, 0xC3}, {0x44, 0x89, 0xF9}},
      {"xor ebx, r9d", 7 | 0 << 3 | 0 << 5, {0x44, 0x31, 0xCB}, {}},
      {"xor edx into ebp", 7 | 3 << 3 | 7 << 5, {0x31, 0xD5}, {}},
  };
  for (const case_t &t : cases)
  {
    const random_math_template &op = random_math_op_templates[t.c];
    const random_math_template &count = random_math_count_templates[t.c];
    EXPECT_EQ(std::vector<uint8_t>(op.code, op.code + op.size), t.op) << t.what;
    EXPECT_EQ(std::vector<uint8_t>(count.code, count.code + count.size), t.count) << t.what;
  }
}

TEST(random_math, programs_have_the_required_shape)
{
  for (uint64_t h : heights)
  {
    SCOPED_TRACE("height " + std::to_string(h));
    random_math_instruction p[RANDOM_MATH_PROGRAM_SIZE];
    random_math_generate(p, h);
    const int n = program_length(p);
    ASSERT_GE(n, 60);
    ASSERT_LE(n, 70);
    // The length checks come first and stop the test on failure, so this index is in range when it
    // is read.
    ASSERT_EQ(p[n].op, RET);
    bool r8_source = false;
    for (int i = 0; i < n; ++i)
    {
      EXPECT_LE(p[i].op, XOR);
      EXPECT_LE(p[i].dst, 3);
      EXPECT_LE(p[i].src, 8);
      r8_source |= p[i].src == 8;
      if (p[i].op == ADD || p[i].op == SUB || p[i].op == XOR)
      {
        // The template index depends on this: for these three operations source equal to
        // destination is the code for r8, so a real one could not be told apart from it.
        EXPECT_NE(p[i].src, p[i].dst) << "instruction " << i;
      }
      // Only ADD carries a constant; a nonzero value elsewhere would be an instruction that
      // differs without any effect on the result.
      if (p[i].op != ADD)
      {
        EXPECT_EQ(p[i].imm, 0u);
      }
    }
    EXPECT_TRUE(r8_source);
    // Far below the 4096 bytes of the page that the compiled routine is tested in.
    EXPECT_LE(compiled_size(p), 698u);
  }
}

// Every node must derive the same program from a height; the generator's
// schedule is checked against a plain one over a run of heights, and the
// interpreter against a plain one over the programs of the table.
TEST(random_math, programs_and_runs_agree_with_a_plain_generator)
{
  std::vector<uint64_t> all(std::begin(heights), std::end(heights));
  // Starts at 3 because the table already contains 0, 1 and 2.
  for (uint64_t h = 3; h < 2000; ++h)
    all.push_back(h);
  for (uint64_t h : all)
  {
    random_math_instruction p[RANDOM_MATH_PROGRAM_SIZE];
    random_math_generate(p, h);
    const std::vector<slow_hash_reference::instruction> expected = slow_hash_reference::random_math_program(h);
    const int n = program_length(p);
    // The plain generator's list includes the final RET, hence the extra one; the loop below runs
    // to i = n so that the RET is compared too.
    ASSERT_EQ(std::size_t(n) + 1, expected.size()) << "height " << h;
    for (int i = 0; i <= n; ++i)
    {
      const slow_hash_reference::instruction &e = expected[i];
      ASSERT_TRUE(p[i].op == e.op && p[i].dst == e.dst && p[i].src == e.src && p[i].imm == e.imm)
          << "height " << h << " instruction " << i << ": op " << int(p[i].op) << " dst " << int(p[i].dst) << " src "
          << int(p[i].src) << " imm " << p[i].imm << ", expected op " << int(e.op) << " dst " << int(e.dst)
          << " src " << int(e.src) << " imm " << e.imm;
    }
  }

  std::mt19937 rng(seed);
  for (uint64_t h : heights)
  {
    random_math_instruction p[RANDOM_MATH_PROGRAM_SIZE];
    random_math_generate(p, h);
    const std::vector<slow_hash_reference::instruction> program = slow_hash_reference::random_math_program(h);
    for (int k = 0; k < 20; ++k)
    {
      // Both interpreters start from the same values, and all registers are compared afterwards,
      // so a stray write to a source register such as r5 is caught as well.
      uint32_t a[RANDOM_MATH_REGISTERS], b[RANDOM_MATH_REGISTERS];
      for (int i = 0; i < RANDOM_MATH_REGISTERS; ++i)
        a[i] = b[i] = uint32_t(rng());
      random_math_run(p, a);
      slow_hash_reference::random_math_run(program, b);
      for (int i = 0; i < RANDOM_MATH_REGISTERS; ++i)
        ASSERT_EQ(a[i], b[i]) << "height " << h << " register " << i << " seed " << seed;
    }
  }
}

TEST(random_math, same_height_gives_same_program)
{
  random_math_instruction a[RANDOM_MATH_PROGRAM_SIZE], b[RANDOM_MATH_PROGRAM_SIZE];
  random_math_generate(a, 1806260);
  random_math_generate(b, 1806260);
  const int n = program_length(a);
  for (int i = 0; i <= n; ++i)
  {
    EXPECT_EQ(a[i].op, b[i].op);
    EXPECT_EQ(a[i].dst, b[i].dst);
    EXPECT_EQ(a[i].src, b[i].src);
    EXPECT_EQ(a[i].imm, b[i].imm);
  }
  random_math_generate(b, 1806261);
  // If the lengths differ the answer is already known and the loop does not run, so neither
  // program is read past its end.
  bool differs = program_length(b) != n;
  for (int i = 0; i < n && !differs; ++i)
    differs = a[i].op != b[i].op || a[i].dst != b[i].dst || a[i].src != b[i].src || a[i].imm != b[i].imm;
  EXPECT_TRUE(differs);
}

TEST(random_math, interpreter_follows_the_operation_table)
{
  struct case_t
  {
    random_math_instruction ins;
    uint32_t before_dst, src_value, after;
  };
  // The values are chosen to wrap. 0x10001 squared is 0x100020001, cut to 0x20001. 5 + 3 +
  // 0x7FFFFFFF is 0x80000007, and 1 - 2 is 0xFFFFFFFF. The rotation by 33 counts as one by 1,
  // because only the low five bits matter, and takes bit 0 round to bit 31.
  const case_t cases[] = {
      {{MUL, 0, 5, 0}, 0x10001, 0x10001, 0x20001},
      {{ADD, 1, 8, 0x7FFFFFFF}, 5, 3, 0x80000007},
      {{SUB, 2, 6, 0}, 1, 2, 0xFFFFFFFF},
      {{ROR, 3, 4, 0}, 0x00000001, 33, 0x80000000},
      {{ROL, 0, 7, 0}, 0x80000000, 1, 0x00000001},
      {{XOR, 1, 5, 0}, 0xF0F0F0F0, 0xFFFF0000, 0x0F0FF0F0},
  };
  for (const case_t &c : cases)
  {
    uint32_t r[RANDOM_MATH_REGISTERS] = {};
    // Source and destination differ in each case, so setting the source does not overwrite the
    // destination.
    r[c.ins.dst] = c.before_dst;
    r[c.ins.src] = c.src_value;
    const random_math_instruction p[2] = {c.ins, {RET, 0, 0, 0}};
    random_math_run(p, r);
    EXPECT_EQ(r[c.ins.dst], c.after) << "op " << int(c.ins.op);
  }
  // Squaring reads the source before writing it.
  uint32_t r[RANDOM_MATH_REGISTERS] = {7};
  const random_math_instruction square[2] = {{MUL, 0, 0, 0}, {RET, 0, 0, 0}};
  random_math_run(square, r);
  EXPECT_EQ(r[0], 49u);
}

TEST(random_math, compile_needs_exactly_the_program_size)
{
  random_math_instruction p[RANDOM_MATH_PROGRAM_SIZE];
  random_math_generate(p, 1806260);
  const std::size_t need = compiled_size(p);
  std::vector<uint8_t> buf(need);
  // 44 is one byte less than the prologue alone, while need - 1 has room for nearly everything.
  // Both must be refused, and the exact size accepted.
  EXPECT_EQ(random_math_compile(p, buf.data(), 44), -1);
  EXPECT_EQ(random_math_compile(p, buf.data(), need - 1), -1);
  ASSERT_EQ(random_math_compile(p, buf.data(), need), 0);
  EXPECT_EQ(0, std::memcmp(buf.data(), random_math_prologue, RANDOM_MATH_PROLOGUE_SIZE));
  // With a buffer of the exact size the epilogue must end at its last byte, which also confirms
  // the total from compiled_size.
  EXPECT_EQ(0, std::memcmp(buf.data() + need - RANDOM_MATH_EPILOGUE_SIZE, random_math_epilogue,
                           RANDOM_MATH_EPILOGUE_SIZE));
}

TEST(random_math, rotation_by_itself_reloads_the_count_register)
{
  // ror r0, r0 then ror r1, r0: the first writes r0, so the second must
  // load ecx again. Two ror r1, r2 in a row share one load.
  const random_math_instruction p[] = {{ROR, 0, 0, 0}, {ROR, 1, 0, 0}, {ROR, 1, 2, 0}, {ROR, 3, 2, 0}, {RET, 0, 0, 0}};
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(random_math_compile(p, buf.data(), buf.size()), 0);
  // The last two rotations write r1 and r3 and leave r2 alone, so the count loaded for the first
  // still holds for the second. That makes 3 loads and 4 rotations, 14 bytes.
  const std::size_t body = compiled_size(p) - RANDOM_MATH_PROLOGUE_SIZE - RANDOM_MATH_EPILOGUE_SIZE;
  EXPECT_EQ(body, 3u * 2 + 4u * 2) << "three two-byte count loads and four two-byte rotations";
}

// Code memory is writable or executable, never both: a page that is both
// would let any memory-corruption fault plant code.
TEST(random_math, code_memory_is_never_writable_and_executable)
{
  code_page page;
  if (!page.data())
    GTEST_SKIP() << "the system refuses executable memory";
  // An empty answer means the permissions cannot be read, not that they are wrong, so the test is
  // skipped.
  if (mapping_permissions(page.data()).empty())
    GTEST_SKIP() << "no /proc/self/maps";
  EXPECT_EQ(mapping_permissions(page.data()), "rw-p") << "fresh code memory";
  ASSERT_TRUE(page.executable());
  EXPECT_EQ(mapping_permissions(page.data()), "r-xp") << "before a call";
  ASSERT_TRUE(page.writable());
  EXPECT_EQ(mapping_permissions(page.data()), "rw-p") << "before a rewrite";
}

TEST(random_math, compiled_routine_equals_interpreter)
{
  code_page page;
  if (!page.data())
    GTEST_SKIP() << "the system refuses executable memory";
  std::mt19937 rng(seed);
  for (uint64_t h : heights)
  {
    random_math_instruction p[RANDOM_MATH_PROGRAM_SIZE];
    random_math_generate(p, h);
    // The page is used again for each height and was left executable by the previous round, so it
    // must be made writable before the compiler touches it.
    ASSERT_TRUE(page.writable());
    ASSERT_EQ(random_math_compile(p, page.data(), 4096), 0);
    ASSERT_TRUE(page.executable());
    const auto routine = reinterpret_cast<random_math_routine>(reinterpret_cast<void *>(page.data()));
    for (int k = 0; k < 20; ++k)
    {
      uint32_t a[RANDOM_MATH_REGISTERS], b[RANDOM_MATH_REGISTERS];
      // The first run uses all-zero registers, which also gives rotation counts of zero; the
      // others are random.
      for (int i = 0; i < RANDOM_MATH_REGISTERS; ++i)
        a[i] = b[i] = k == 0 ? 0 : uint32_t(rng());
      random_math_run(p, a);
      {
        // The routine keeps r4 in esp, so while it runs there is no usable stack and a signal
        // handler would write to a meaningless address. The block scope ends the guard right after
        // the call, before the results are compared.
        platform::signal_block_guard guard;
        ASSERT_TRUE(guard.active());
        routine(b);
      }
      for (int i = 0; i < RANDOM_MATH_REGISTERS; ++i)
        ASSERT_EQ(a[i], b[i]) << "height " << h << " register " << i << " seed " << seed;
    }
  }
}
}  // namespace random_math_test
}
