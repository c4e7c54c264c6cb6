#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/hash-ops.h"

namespace
{
  [[noreturn]] void tree_hash_abort(const char *message)
  {
    fputs(message, stderr);
    fputs("\n", stderr);
    _Exit(1);
  }

  void hash_pair(const unsigned char *left, const unsigned char *right, unsigned char *out)
  {
    unsigned char both[2 * HASH_SIZE];
    memcpy(both, left, HASH_SIZE);
    memcpy(both + HASH_SIZE, right, HASH_SIZE);
    cn_fast_hash(both, sizeof(both), out);
  }
}

extern "C" void tree_hash(const unsigned char (*hashes)[HASH_SIZE], size_t count, unsigned char *root_hash)
{
  if (count == 0)
    tree_hash_abort("tree_hash of no hashes");
  if (count == 1)
  {
    memmove(root_hash, hashes[0], HASH_SIZE);
    return;
  }
  if (count == 2)
  {
    hash_pair(hashes[0], hashes[1], root_hash);
    return;
  }

  // cnt: the largest power of two strictly below count. The first 2*cnt - count
  // leaves move up a level unchanged and only the rest are paired, so the tree is
  // left-heavy; every node must reproduce this shape.
  size_t cnt = 1;
  while (cnt * 2 < count)
    cnt *= 2;

  unsigned char(*work)[HASH_SIZE] = static_cast<unsigned char(*)[HASH_SIZE]>(calloc(cnt, HASH_SIZE));
  if (work == nullptr)
    tree_hash_abort("malloc failure");

  const size_t carried = 2 * cnt - count;
  memcpy(work, hashes, carried * HASH_SIZE);
  for (size_t i = carried, j = carried; j < cnt; i += 2, ++j)
    hash_pair(hashes[i], hashes[i + 1], work[j]);

  while (cnt > 2)
  {
    cnt /= 2;
    for (size_t j = 0; j < cnt; ++j)
      hash_pair(work[2 * j], work[2 * j + 1], work[j]);
  }
  hash_pair(work[0], work[1], root_hash);
  free(work);
}
