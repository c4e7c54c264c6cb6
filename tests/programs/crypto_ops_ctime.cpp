// Constant-time check of the curve, scalar, commitment and RingCT operations
// that see secrets, and of the wallet steps built on them: the commitment of
// a hidden amount with mask 1, the decoding of a received output, a further
// signer's multisig responses and the encryption of a message to another
// signer.
//
// Run under valgrind:  valgrind --error-exitcode=3 -q build/bin/test_program_crypto_ops_ctime
// The secret inputs are marked undefined, so memcheck reports every branch and
// every memory address that depends on them: a clean run reports no error and
// exits 0. The AVX2 and the portable forms are both exercised. The CTest entry
// also runs test_program_ctime_control, whose planted branch must be reported:
// without it a clean run here could mean the marking did nothing.
#include <cstdio>
#include <cstring>

#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <memory>
#include <string>
#include <vector>

#include "../unit/multisig/multisig_tx_rig.h"
#include "crypto/chacha.h"
#include "crypto/crypto-ops-impl.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "device/device.hpp"
#include "multisig/multisig_tx_builder_ringct.h"
#include "ringct/rctCommitments.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "wallet/message_store.h"

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED(p, n)
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)

namespace
{
  bool mask_check_is_public = false;

  // While an output is decoded, the results of its three checks are made
  // public, and counted, so that no other call of the same functions is let
  // through unseen. Each is one bit that the sender of the output chose:
  // - sc_check of the decrypted mask and amount: whether each is a scalar
  //   below l. The sender's wallet always writes such values; other bytes
  //   come from whoever wrote the output.
  // - sc_isnonzero of the amount key above its first 8 bytes: whether the
  //   amount is wider than 64 bits, which picks the multiplication by H. It
  //   is never so for an honest output, and a wider one cannot have passed
  //   a range proof: the sender wrote it.
  // - equalKeys of the commitment with the one recomputed: whether the
  //   output opens to what was decrypted. A mismatch only says that the
  //   sender's bytes do not fit together, which the wallet reports anyway.
  bool decoding = false;
  int decoding_scalar_checks = 0;
  int decoding_width_tests = 0;
  int decoding_comparisons = 0;

  // While a message is encrypted, the one-time key that message_store draws
  // is marked secret as soon as it is drawn (memcheck takes fresh random
  // bytes for defined ones). One step is taken out of the check: the
  // derivation of the cipher key from the shared secret. It is the slow
  // hash, whose scratchpad addresses, choice of final hash and that hash's
  // table lookups all follow its input by the hash's design; it is the
  // message format's key derivation, which every wallet must compute alike,
  // and the password key of the wallet's files runs the same hash. Its
  // input is hidden from memcheck for that one call and its result, the
  // cipher key, is marked secret, so the cipher under it is checked.
  bool encrypting = false;
  int encryption_key_draws = 0;
  int encryption_key_derivations = 0;

  // While a hidden amount is committed with mask 1, the search of the table
  // of round amounts runs on a public copy of it. The table is there to spare
  // the multiplication for round amounts, so the search's probes follow the
  // amount by design; what is checked is what comes after: the copy of a row,
  // or the multiplication of an amount the table lacks.
  bool committing_hidden = false;
  int zero_commit_lookups = 0;
}

// rct::genC branches on sc_check(mask): whether the mask is below l. Every mask
// the wallet makes is, and a mask from outside bytes is known to whoever wrote
// them, so that one bit says nothing about the mask's value. While the
// commitments run, memcheck's wrapper of sc_check (the symbol of the main
// program, "NONE") marks its result public; everywhere else it stays secret.
extern "C" int I_WRAP_SONAME_FNNAME_ZU(NONE, _Z8sc_checkPKh)(const unsigned char *s);
extern "C" int I_WRAP_SONAME_FNNAME_ZU(NONE, _Z8sc_checkPKh)(const unsigned char *s)
{
  int result;
  OrigFn fn;
  VALGRIND_GET_ORIG_FN(fn);
  CALL_FN_W_W(result, fn, s);
  if (decoding)
    ++decoding_scalar_checks;
  if (mask_check_is_public || decoding)
    PUBLIC(&result, sizeof result);
  return result;
}

extern "C" int I_WRAP_SONAME_FNNAME_ZU(NONE, _Z12sc_isnonzeroPKh)(const unsigned char *s);
extern "C" int I_WRAP_SONAME_FNNAME_ZU(NONE, _Z12sc_isnonzeroPKh)(const unsigned char *s)
{
  int result;
  OrigFn fn;
  VALGRIND_GET_ORIG_FN(fn);
  CALL_FN_W_W(result, fn, s);
  if (decoding)
  {
    ++decoding_width_tests;
    PUBLIC(&result, sizeof result);
  }
  return result;
}

// rct::equalKeys(const key &, const key &)
extern "C" bool I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN3rct9equalKeysERKNS_3keyES2_)(const void *a, const void *b);
extern "C" bool I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN3rct9equalKeysERKNS_3keyES2_)(const void *a, const void *b)
{
  unsigned long result;
  OrigFn fn;
  VALGRIND_GET_ORIG_FN(fn);
  CALL_FN_W_WW(result, fn, a, b);
  bool equal = (result & 0xff) != 0;
  if (decoding)
  {
    ++decoding_comparisons;
    PUBLIC(&equal, sizeof equal);
  }
  return equal;
}

// crypto::secret_key crypto::generate_keys(public_key &, secret_key &, const secret_key &, bool):
// the secret key it returns comes back through the hidden first argument.
extern "C" void *I_WRAP_SONAME_FNNAME_ZU(
    NONE, _ZN6crypto13generate_keysERNS_10public_keyERN5larch7mlockedIN5tools8scrubbedINS_9ec_scalarEEEEERKS8_b)(
    void *returned, void *pub, void *sec, const void *recovery_key, unsigned long recover);
extern "C" void *I_WRAP_SONAME_FNNAME_ZU(
    NONE, _ZN6crypto13generate_keysERNS_10public_keyERN5larch7mlockedIN5tools8scrubbedINS_9ec_scalarEEEEERKS8_b)(
    void *returned, void *pub, void *sec, const void *recovery_key, unsigned long recover)
{
  void *result;
  OrigFn fn;
  VALGRIND_GET_ORIG_FN(fn);
  CALL_FN_W_5W(result, fn, returned, pub, sec, recovery_key, recover);
  if (encrypting)
  {
    ++encryption_key_draws;
    SECRET(sec, 32);
    SECRET(returned, 32);
  }
  return result;
}

// crypto::generate_chacha_key(const void *, size_t, chacha_key &, uint64_t)
extern "C" void I_WRAP_SONAME_FNNAME_ZU(
    NONE, _ZN6crypto19generate_chacha_keyEPKvmRN5larch7mlockedIN5tools8scrubbedISt5arrayIhLm32EEEEEEm)(
    const void *data, unsigned long size, void *key, unsigned long kdf_rounds);
extern "C" void I_WRAP_SONAME_FNNAME_ZU(
    NONE, _ZN6crypto19generate_chacha_keyEPKvmRN5larch7mlockedIN5tools8scrubbedISt5arrayIhLm32EEEEEEm)(
    const void *data, unsigned long size, void *key, unsigned long kdf_rounds)
{
  OrigFn fn;
  VALGRIND_GET_ORIG_FN(fn);
  if (!encrypting)
  {
    CALL_FN_v_WWWW(fn, data, size, key, kdf_rounds);
    return;
  }
  ++encryption_key_derivations;
  std::vector<unsigned char> vbits(size);
  const bool saved = VALGRIND_GET_VBITS(data, vbits.data(), size) == 1;
  PUBLIC(data, size);
  CALL_FN_v_WWWW(fn, data, size, key, kdf_rounds);
  if (saved)
    (void)VALGRIND_SET_VBITS(data, vbits.data(), size);
  SECRET(key, 32);
}

// rct::find_zero_commit_row(cvn_amount)
extern "C" const void *I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN3rct20find_zero_commit_rowEm)(unsigned long amount);
extern "C" const void *I_WRAP_SONAME_FNNAME_ZU(NONE, _ZN3rct20find_zero_commit_rowEm)(unsigned long amount)
{
  const void *row;
  OrigFn fn;
  VALGRIND_GET_ORIG_FN(fn);
  if (committing_hidden)
  {
    ++zero_commit_lookups;
    PUBLIC(&amount, sizeof amount);
  }
  CALL_FN_W_W(row, fn, amount);
  return row;
}

namespace
{
  // The commitments with mask 1 that a light wallet makes from the hidden
  // amount of its own output, for ring members whose commitment the server
  // left out: an amount on the table, amounts off it, the widest of them.
  bool commit_hidden_amounts()
  {
    for (const rct::cvn_amount amount : {5000ull, 1234567ull, 3000000000001ull, ~0ull})
    {
      const rct::key expected = rct::commit(amount, rct::I);
      rct::cvn_amount hidden = amount;
      SECRET(&hidden, sizeof hidden);
      committing_hidden = true;
      zero_commit_lookups = 0;
      rct::key C = rct::zeroCommit(hidden);
      committing_hidden = false;
      PUBLIC(C.bytes, sizeof C.bytes);
      if (RUNNING_ON_VALGRIND && zero_commit_lookups != 1)
      {
        std::printf("the commitment of %llu searched the table %d times, not once\n",
                    static_cast<unsigned long long>(amount), zero_commit_lookups);
        return false;
      }
      if (C != expected)
      {
        std::printf("the commitment of %llu is not G + amount*H\n", static_cast<unsigned long long>(amount));
        return false;
      }
    }
    return true;
  }

  // The receiver's decoding of outputs, on its shared secret: the decrypted
  // mask and amount are secret from there. Both encryption forms, and an
  // amount field wider than 64 bits, which takes the other multiplication.
  bool decode_received_outputs(hw::device &dev)
  {
    rct::key wide = rct::curveOrder();
    wide.bytes[0] -= 1;
    struct case_t
    {
      uint8_t type;
      rct::key amount;
    } cases[] = {
        {rct::rct_type_bulletproof_plus, rct::d2h(1234567)},
        {rct::rct_type_full, rct::d2h(89000000000ull)},
        {rct::rct_type_bulletproof, wide},
    };
    for (const case_t &c : cases)
    {
      const bool compact = c.type >= rct::rct_type_bulletproof2;
      rct::rctSig rv;
      rv.type = c.type;
      rct::key shared = rct::skGen();
      const rct::key mask = compact ? rct::genCommitmentMask(shared) : rct::skGen();
      rct::ecdhTuple tuple{mask, c.amount};
      rct::ecdhEncode(tuple, shared, compact);
      rv.ecdhInfo.push_back(tuple);
      rv.outPk.push_back({rct::skGen(), rct::key{}});
      rct::addKeys2(rv.outPk[0].mask, mask, c.amount, rct::H);

      SECRET(shared.bytes, sizeof shared.bytes);
      rct::key decoded_mask;
      decoding = true;
      decoding_scalar_checks = decoding_width_tests = decoding_comparisons = 0;
      rct::cvn_amount amount = c.type == rct::rct_type_full
                                   ? rct::decodeRct(rv, shared, 0, decoded_mask, dev)
                                   : rct::decodeRctSimple(rv, shared, 0, decoded_mask, dev);
      decoding = false;
      PUBLIC(&amount, sizeof amount);
      PUBLIC(decoded_mask.bytes, sizeof decoded_mask.bytes);
      // Outside memcheck the wrappers do not run and count nothing.
      if (RUNNING_ON_VALGRIND &&
          (decoding_scalar_checks != 2 || decoding_width_tests != 1 || decoding_comparisons != 1))
      {
        std::printf("decoding of type %u made public %d scalar checks, %d width tests and %d comparisons, "
                    "not 2, 1 and 1\n",
                    c.type, decoding_scalar_checks, decoding_width_tests, decoding_comparisons);
        return false;
      }
      if (amount != rct::key_to_amount(c.amount) || decoded_mask != mask)
      {
        std::printf("decoding of type %u gave another amount or mask\n", c.type);
        return false;
      }
    }
    return true;
  }

  // A further signer's partial responses, on its key shares and its nonces.
  // Setting up the attempt (the initiator's build and the signer's rebuild
  // of the transaction) handles no secret of this signer and runs unmarked;
  // one input at ring size 2 and no change keep its range proof small, which
  // is most of what this program costs under memcheck.
  bool sign_as_further_signer()
  {
    multisig_test::account account(2);
    tx_test::wallet receiver;
    multisig_test::construction data = multisig_test::paying(account, receiver.address(), 1, 2, 4);
    data.destinations.erase(data.destinations.begin() + 1);
    data.change.amount = 0;
    multisig::signing::tx_builder_ringct_t initiator, signer;
    if (!data.init(initiator, account.keys_of({0}), false))
      return false;
    const multisig_test::nonce_round round(data.sources, 2);
    rct::keyV c_0, s;
    if (!multisig_test::initiator_signs(initiator, 1, round, 0, c_0, s))
      return false;
    multisig_test::construction given = data;
    if (!given.init(signer, account.keys_of({1}), true))
    {
      std::printf("the further signer's rebuild failed\n");
      return false;
    }

    rct::keyM alpha = round.alpha[1];
    rct::key x = rct::sk2rct(account.shares[1]);
    for (rct::keyV &per_input : alpha)
      for (rct::key &a : per_input)
        SECRET(a.bytes, sizeof a.bytes);
    SECRET(x.bytes, sizeof x.bytes);
    const bool signed_all = signer.next_partial_sign(round.total_G, round.total_H, alpha, x, c_0, s);
    // The responses go to the other signers.
    for (rct::key &response : s)
      PUBLIC(response.bytes, sizeof response.bytes);
    // They must make the signatures whole, or the marked values were not
    // the ones that signed.
    if (!signed_all || !multisig::signing::tx_builder_ringct_t::finalize_tx(given.sources, c_0, s, given.tx) ||
        !multisig_test::clsags_verify(given.tx, given.sources))
    {
      std::printf("the further signer's responses do not complete the signatures\n");
      return false;
    }
    return true;
  }

  // A message to another signer: its content, the one-time key drawn for it
  // and everything derived from that key are secret; the ciphertext, the
  // one-time public key and the IV are sent. The receiver's decryption, on
  // public values, shows that the message was really encrypted.
  bool encrypt_a_message()
  {
    mms::message_store store(nullptr);
    crypto::public_key receiver;
    crypto::secret_key receiver_secret;
    crypto::generate_keys(receiver, receiver_secret);
    std::string content(200, '\0');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(37 * i + 11);
    SECRET(&content[0], content.size());
    std::string ciphertext;
    crypto::public_key one_time;
    crypto::chacha_iv iv;
    encrypting = true;
    store.encrypt(receiver, content, ciphertext, one_time, iv);
    encrypting = false;
    PUBLIC(&ciphertext[0], ciphertext.size());
    if (RUNNING_ON_VALGRIND && (encryption_key_draws != 1 || encryption_key_derivations != 1))
    {
      std::printf("the message's encryption drew %d keys and derived %d cipher keys, not 1 and 1\n",
                  encryption_key_draws, encryption_key_derivations);
      return false;
    }
    PUBLIC(&content[0], content.size());
    std::string decrypted;
    store.decrypt(ciphertext, one_time, iv, receiver_secret, decrypted);
    if (decrypted != content)
    {
      std::printf("the encrypted message does not decrypt to its content\n");
      return false;
    }
    return true;
  }
}

int main()
{
  unsigned char a[32], b[32], c[32], out[32], wide[64];
  for (int i = 0; i < 32; ++i) {
    a[i] = (unsigned char)(7 * i + 1);
    b[i] = (unsigned char)(13 * i + 5);
    c[i] = (unsigned char)(3 * i + 9);
  }
  a[31] &= 0x0f;
  b[31] &= 0x0f;
  for (int i = 0; i < 64; ++i)
    wide[i] = (unsigned char)(11 * i);

  // Public set-up: a point, the base table and the processor check.
  ge_p3 P, r3, s3;
  ge_p2 r2;
  ge_p1p1 t;
  ge_scalarmult_base(&P, c);

  SECRET(a, sizeof a);
  SECRET(b, sizeof b);
  SECRET(wide, sizeof wide);

  ge_scalarmult_base(&r3, a);
  ge_p3_tobytes(out, &r3);
  crypto::ops::scalarmult_base_portable(&r3, a);
  ge_p3_tobytes(out, &r3);
  ge_scalarmult(&r2, a, &P);
  ge_tobytes(out, &r2);
  crypto::ops::scalarmult_portable(&t, a, &P);
  ge_scalarmult_p3(&r3, b, &P);
  ge_p3_clear_torsion_tobytes(out, &r3);

  sc_add(out, a, b);
  sc_sub(out, a, b);
  sc_mul(out, a, b);
  sc_muladd(out, a, b, c);
  sc_mulsub(out, a, b, c);
  sc_reduce32(a);
  sc_reduce(wide);
  (void)sc_isnonzero(b);

  // Field elements and points derived from a secret.
  fe f, g, h;
  ge_scalarmult_base(&s3, b);
  fe_mul(h, s3.X, s3.Y);
  fe_sq(h, s3.X);
  fe_sq2(h, s3.Z);
  fe_invert(f, s3.Z);
  fe_divpowm1(g, s3.X, s3.Y);
  crypto::ops::invert(f, s3.Z);
  crypto::ops::divpowm1(g, s3.X, s3.Y);
  fe_cmov(f, g, a[0] & 1);
  fe_tobytes(out, f);
  (void)fe_isnonzero(f);

  ge_precomp pc;
  ge_cached cc;
  ge_select_base(&pc, 3, (signed char)((a[1] & 15) - 8));
  ge_p3_to_cached(&cc, &s3);
  ge_add(&t, &s3, &cc);
  ge_sub(&t, &s3, &cc);
  ge_madd(&t, &s3, &pc);
  ge_msub(&t, &s3, &pc);
  ge_p3_to_p2(&r2, &s3);
  ge_p2_dbl(&t, &r2);
  ge_mul8(&t, &r2);
  ge_p1p1_to_p3(&r3, &t);
  ge_p1p1_to_p2(&r2, &t);
  ge_p3_tobytes(out, &r3);

  // The key layer on a secret key and on the shared secret derived from it.
  // Left out: secret_key_to_public_key, whose canonical-form test may branch,
  // and generate_signature, which redraws its nonce when r = k - c*x is zero (a
  // branch on the published r).
  crypto::secret_key sec, sec2, derived;
  crypto::public_key pub, pub2, one_time;
  crypto::key_derivation derivation;
  crypto::key_image image;
  crypto::view_tag tag;
  crypto::hash m{};
  ge_p3_tobytes(pub.data, &P);
  std::memcpy(sec.data, c, 32);
  sc_reduce32(sec.data);
  SECRET(sec.data, sizeof sec.data);

  (void)crypto::generate_keys(pub2, sec2, sec, true);
  crypto::generate_key_derivation(pub, sec, derivation);
  crypto::derive_secret_key(derivation, 5, sec, derived);
  crypto::derive_public_key(derivation, 5, pub, one_time);
  crypto::derive_view_tag(derivation, 5, tag);
  crypto::generate_key_image(pub, sec, image);

  // Outputs that are published become public inputs of what follows.
  PUBLIC(pub2.data, sizeof pub2.data);
  PUBLIC(image.data, sizeof image.data);
  PUBLIC(one_time.data, sizeof one_time.data);
  crypto::signature proof;
  crypto::generate_tx_proof(m, pub2, pub, nullptr, one_time, sec, proof);
  crypto::signature ring_sig[3];
  const crypto::public_key *ring[3] = {&pub, &pub2, &one_time};
  crypto::generate_ring_signature(m, image, ring, 3, sec, 1, ring_sig);

  // Commitments: the mask and the amount are the owner's secrets.
  rct::key mask, C, C2;
  std::memcpy(mask.bytes, b, 32);
  sc_reduce32(mask.bytes);
  rct::cvn_amount amount = 1234567;
  SECRET(mask.bytes, sizeof mask.bytes);
  SECRET(&amount, sizeof amount);
  mask_check_is_public = true;
  rct::genC(C, mask, amount);
  C2 = rct::commit(amount, mask);
  mask_check_is_public = false;
  // Fresh keys with the amount's point added: the random draws are not
  // secrets to memcheck, but the amount is.
  const std::pair<rct::ctkey, rct::ctkey> pair = rct::ctkeyPairGen(amount);
  PUBLIC(C.bytes, sizeof C.bytes);
  PUBLIC(C2.bytes, sizeof C2.bytes);
  PUBLIC(&pair.second, sizeof pair.second);

  // The receiver's encryption of (mask, amount) under the shared secret, in
  // both forms; the encrypted tuple is published.
  rct::key shared;
  std::memcpy(shared.bytes, derivation.data, 32);
  SECRET(shared.bytes, sizeof shared.bytes);
  for (bool short_amount : {false, true})
  {
    rct::ecdhTuple tuple{mask, rct::d2h(amount)};
    rct::ecdhEncode(tuple, shared, short_amount);
    PUBLIC(&tuple, sizeof tuple);
    rct::ecdhDecode(tuple, shared, short_amount);
  }
  (void)rct::genCommitmentMask(shared);

  // The device's CLSAG steps: p is the one-time secret key, z the difference
  // of the input and pseudo-output masks, a the nonce.
  hw::device &dev = hw::get_device("default");
  rct::key p, z, H_point, I, D, nonce, aG, aH, c_sig, mu_P, mu_C, s_out, challenge;
  std::memcpy(p.bytes, sec.data, 32);
  std::memcpy(z.bytes, mask.bytes, 32);
  ge_p3 hp;
  rct::hash_to_p3(hp, rct::pk2rct(pub));
  ge_p3_tobytes(H_point.bytes, &hp);
  SECRET(p.bytes, sizeof p.bytes);
  SECRET(z.bytes, sizeof z.bytes);
  dev.clsag_prepare(p, z, I, D, H_point, nonce, aG, aH);
  // I is the key image, D/8 goes into the signature, aG and aH into the hash.
  PUBLIC(I.bytes, sizeof I.bytes);
  PUBLIC(D.bytes, sizeof D.bytes);
  PUBLIC(aG.bytes, sizeof aG.bytes);
  PUBLIC(aH.bytes, sizeof aH.bytes);
  SECRET(nonce.bytes, sizeof nonce.bytes);
  dev.clsag_hash({I, D, aG, aH}, challenge);
  c_sig = mu_P = mu_C = challenge;
  dev.clsag_sign(c_sig, nonce, p, z, mu_P, mu_C, s_out);

  if (!commit_hidden_amounts() || !decode_received_outputs(dev) || !sign_as_further_signer() ||
      !encrypt_a_message())
    return 1;

  PUBLIC(out, sizeof out);
  PUBLIC(s_out.bytes, sizeof s_out.bytes);
  std::printf("done (%02x %02x)\n", out[0], s_out.bytes[0]);
  return 0;
}
