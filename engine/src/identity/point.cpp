#include "point.h"

#include <openssl/bn.h>

#include <array>
#include <memory>

namespace tav_engine::identity::detail {
namespace {

struct CtxFree {
  void operator()(BN_CTX* c) const {
    BN_CTX_end(c);
    BN_CTX_free(c);
  }
};

}  // namespace

bool is_curve_point(std::span<const uint8_t, 32> le) {
  std::unique_ptr<BN_CTX, CtxFree> owner(BN_CTX_new());
  BN_CTX* ctx = owner.get();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  if (!e) return false;

  // The encoding is little-endian y with the sign of x in the top bit.
  std::array<uint8_t, 32> be;
  for (size_t i = 0; i < 32; ++i) be[i] = le[31 - i];
  const bool x_negative = be[0] & 0x80;
  be[0] &= 0x7f;

  BN_zero(p);
  bool ok = BN_set_bit(p, 255) && BN_sub_word(p, 19);
  // d = -121665 / 121666 mod p
  ok = ok && BN_set_word(t, 121666) && BN_mod_inverse(t, t, p, ctx) && BN_set_word(d, 121665) &&
       BN_mod_mul(d, d, t, p, ctx) && BN_sub(d, p, d);
  ok = ok && BN_bin2bn(be.data(), 32, y);
  if (!ok) return false;
  if (BN_cmp(y, p) >= 0) return false;

  // x^2 = u / v with u = y^2 - 1 and v = d*y^2 + 1 (v is never 0 because d is not a square).
  ok = BN_mod_sqr(y2, y, p, ctx) && BN_mod_sub(u, y2, BN_value_one(), p, ctx) &&
       BN_mod_mul(v, d, y2, p, ctx) && BN_mod_add(v, v, BN_value_one(), p, ctx) &&
       BN_mod_inverse(t, v, p, ctx) && BN_mod_mul(t, u, t, p, ctx);
  if (!ok) return false;
  if (BN_is_zero(t)) return !x_negative;  // x = 0 has no negative form
  // Euler's criterion: t is a square exactly when t^((p-1)/2) = 1.
  ok = BN_sub(e, p, BN_value_one()) && BN_rshift1(e, e) && BN_mod_exp(t, t, e, p, ctx);
  return ok && BN_is_one(t);
}

}  // namespace tav_engine::identity::detail
