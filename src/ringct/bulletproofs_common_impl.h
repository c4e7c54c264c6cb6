// What the Bulletproof and Bulletproofs+ units share: their sizes, scalar
// constants and shorthands, failure reporting, secret wiping and the vector
// helpers that mean the same in both. Same-named helpers whose contracts
// differ between the two proofs (invert, get_exponent, hadamard_fold, the
// inner products, ...) stay in their own unit.
//
// This file is included inside each unit's own namespace (bp, bpp) within
// rct's anonymous namespace, after the unit has defined `category` (its log
// category) and `generator_domain`. Each unit so gets its own internal copy,
// reporting under its own category, and both units still link into one
// program. For that reason it has no include guard and includes nothing: the
// unit's _impl.h includes what is needed before it opens its namespace.

constexpr size_t maxN = 64;
constexpr size_t logN = 6;
constexpr size_t maxM = 16;
// Generator pairs: one per bit position of the largest proof.
constexpr size_t generator_pairs = maxN * maxM;
// The Straus cache covers the generator terms of a one-amount proof.
constexpr size_t straus_cache_terms = 232;
// Below this many terms without cached generators Straus wins.
constexpr size_t straus_max_terms = 95;

constexpr key zero = {{0}};
constexpr key one = {{0x01}};
constexpr key two = {{0x02}};
constexpr key minus_one = {{0xec, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}};
constexpr key inv_eight = {{0x79, 0x2f, 0xdc, 0xe2, 0x29, 0xe5, 0x06, 0x61, 0xd0, 0xda, 0x1c,
                            0x7d, 0xb3, 0x9d, 0xd3, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}};
constexpr key minus_inv_eight = {{0x74, 0xa4, 0x19, 0x7a, 0xf0, 0x7d, 0x0b, 0xf7, 0x05, 0xc2, 0xda,
                                  0x25, 0x2b, 0x5c, 0x0b, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a}};

[[noreturn]] inline void fail(const char *message)
{
  MCERROR(category, message);
  throw std::runtime_error(message);
}

// The verifier's way out: a malformed or invalid proof is logged, not thrown.
inline bool reject(const char *message)
{
  MCERROR(category, message);
  return false;
}

inline bool is_zero(const key &k)
{
  return k == zero;
}

// --- scalar shorthands -------------------------------------------------------

inline key sc_mul_k(const key &a, const key &b)
{
  key r;
  sc_mul(r.bytes, a.bytes, b.bytes);
  return r;
}
inline key sc_add_k(const key &a, const key &b)
{
  key r;
  sc_add(r.bytes, a.bytes, b.bytes);
  return r;
}
inline key sc_sub_k(const key &a, const key &b)
{
  key r;
  sc_sub(r.bytes, a.bytes, b.bytes);
  return r;
}
// c + a·b
inline key sc_muladd_k(const key &a, const key &b, const key &c)
{
  key r;
  sc_muladd(r.bytes, a.bytes, b.bytes, c.bytes);
  return r;
}

inline ge_p3 decode_constant(const key &k)
{
  ge_p3 p;
  if (ge_frombytes_vartime(&p, k.bytes) != 0)
    fail("ge_frombytes_vartime failed");
  return p;
}

// x^(l − 2) by a fixed chain: the sequence of operations never depends on x,
// and zero maps to zero. What an inverse of zero means differs by unit.
inline key pow_l_minus_2(const key &x)
{
  const key x2 = sc_mul_k(x, x);
  const key x4 = sc_mul_k(x2, x2);
  const key x3 = sc_mul_k(x2, x);
  const key x5 = sc_mul_k(x2, x3);
  const key x7 = sc_mul_k(x2, x5);
  const key x9 = sc_mul_k(x2, x7);
  const key x11 = sc_mul_k(x2, x9);
  const key x15 = sc_mul_k(x4, x11);
  const key *powers[16] = {};
  powers[3] = &x3;
  powers[5] = &x5;
  powers[7] = &x7;
  powers[9] = &x9;
  powers[11] = &x11;
  powers[15] = &x15;
  static constexpr unsigned char steps[27][2] = {
      {126, 5}, {4, 3}, {5, 15}, {5, 15}, {4, 9}, {2, 3}, {5, 15}, {4, 5}, {6, 5},
      {3, 7},   {5, 15}, {5, 7}, {4, 3},  {5, 11}, {6, 11}, {10, 9}, {4, 3}, {5, 3},
      {5, 3},   {5, 9}, {4, 7},  {6, 15}, {5, 11}, {3, 5}, {6, 15}, {3, 5}, {3, 3}};
  key acc = sc_mul_k(x15, x);
  for (const auto &step : steps)
  {
    for (unsigned i = 0; i < step[0]; ++i)
      acc = sc_mul_k(acc, acc);
    acc = sc_mul_k(acc, *powers[step[1]]);
  }
  return acc;
}

// --- secrets -----------------------------------------------------------------

inline void wipe(keyV &v)
{
  if (!v.empty())
    memwipe(v.data(), v.size() * sizeof(key));
}

// Clears secret scalars on every way out of the prover; it must be declared
// after what it clears.
class wipe_guard
{
public:
  wipe_guard() = default;
  wipe_guard(const wipe_guard &) = delete;
  wipe_guard &operator=(const wipe_guard &) = delete;
  ~wipe_guard()
  {
    for (key *k : m_keys)
      memwipe(k, sizeof(*k));
    for (keyV *v : m_vectors)
      wipe(*v);
  }
  void add(key &k) { m_keys.push_back(&k); }
  void add(keyV &v) { m_vectors.push_back(&v); }

private:
  std::vector<key *> m_keys;
  std::vector<keyV *> m_vectors;
};

// --- vector arithmetic -------------------------------------------------------

inline larch::span<const key> slice(const keyV &a, size_t start, size_t stop)
{
  if (start >= a.size())
    fail("Invalid start index");
  if (stop > a.size())
    fail("Invalid stop index");
  if (start >= stop)
    fail("Invalid start/stop indices");
  return larch::span<const key>(a.data() + start, stop - start);
}

inline keyV vector_add(const keyV &a, const keyV &b)
{
  if (a.size() != b.size())
    fail("Incompatible sizes of a and b");
  keyV res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = sc_add_k(a[i], b[i]);
  return res;
}

inline keyV vector_times_scalar(const larch::span<const key> &a, const key &x)
{
  keyV res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = sc_mul_k(a[i], x);
  return res;
}

// --- generators --------------------------------------------------------------

// base ‖ generator_domain ‖ varint(idx)
inline std::string generator_preimage(const key &base, size_t idx)
{
  std::string s(reinterpret_cast<const char *>(base.bytes), sizeof(base.bytes));
  s += generator_domain;
  s += tools::get_varint_data(static_cast<uint64_t>(idx));
  return s;
}

// The first generator_terms terms are the first entries of the unit's
// generator term list, whose precomputed tables are the two caches.
inline key generator_multiexp(const std::vector<MultiexpData> &data, size_t generator_terms,
                              const std::shared_ptr<straus_cached_data> &straus_cache,
                              const std::shared_ptr<pippenger_cached_data> &pippenger_cache)
{
  if (generator_terms > 0)
  {
    if (generator_terms <= straus_cache_terms && data.size() == generator_terms)
      return straus(data, straus_cache, 0);
    return pippenger(data, pippenger_cache, generator_terms, pippenger_window_width(data.size()));
  }
  if (data.size() <= straus_max_terms)
    return straus(data, nullptr, 0);
  return pippenger(data, nullptr, 0, pippenger_window_width(data.size()));
}

// --- proving -----------------------------------------------------------------

// The checks both provers make on the amounts and masks before any work.
inline void check_prove_inputs(const keyV &sv, const keyV &gamma)
{
  if (sv.size() != gamma.size())
    fail("Incompatible sizes of sv and gamma");
  if (sv.empty())
    fail("sv is empty");
  for (const key &s : sv)
    if (sc_check(s.bytes) != 0)
      fail("Invalid sv input");
  for (const key &g : gamma)
    if (sc_check(g.bytes) != 0)
      fail("Invalid gamma input");
}

// The amount form of the prover: the amounts as scalars, once they pair with
// the masks.
inline keyV amounts_to_scalars(const std::vector<uint64_t> &v, const keyV &gamma)
{
  if (v.size() != gamma.size())
    fail("Incompatible sizes of v and gamma");
  keyV sv(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    sv[i] = d2h(v[i]);
  return sv;
}

// M for m amounts: the smallest power of two not below m.
inline size_t padded_amounts(size_t m, size_t &logM)
{
  logM = 0;
  size_t M = 1;
  while (M < m)
  {
    M *= 2;
    ++logM;
  }
  return M;
}

// --- verification ------------------------------------------------------------

// The verifier's input form for a list of proofs held by value.
template <typename Proof>
std::vector<const Proof *> proof_pointers(const std::vector<Proof> &proofs)
{
  std::vector<const Proof *> pointers;
  pointers.reserve(proofs.size());
  for (const Proof &proof : proofs)
    pointers.push_back(&proof);
  return pointers;
}
