#include "dsp/mathutil.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/math_step.h"

namespace ember {

EngineConstants engineConstants;

// The transcendentals are our own, in plain double arithmetic (no library call), so that every
// platform (glibc natively, musl under WebAssembly) gives the same bits. Each keeps its result
// as an unevaluated sum hi + lo of two doubles (about 2^-60 relative error) and rounds that sum
// to float once, correctly, so the float results equal those of a correctly rounded library
// wherever the exact value is not within about 2^-60 of a halfway point between two floats.
// Constants: hi and lo parts of the exact values (2^(j/64), atan(j/16), ln 2, log2 e, pi/2).
namespace {

struct DD {
  double hi, lo;
};

constexpr DD kExp2Table[64] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6623882552225p+0, -0x1.bb60987591c34p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56},
    {0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.da9e603db3285p+0, 0x1.c2300696db532p-54},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
    {0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55},
};

constexpr DD kAtanTable[17] = {
    {0x0.0p+0, 0x0.0p+0},
    {0x1.ff55bb72cfdeap-5, -0x1.c934d86d23f1dp-60},
    {0x1.fd5ba9aac2f6ep-4, -0x1.cd37686760c17p-59},
    {0x1.7b97b4bce5b02p-3, 0x1.347b0b4f881cap-58},
    {0x1.f5b75f92c80ddp-3, 0x1.8ab6e3cf7afbdp-57},
    {0x1.362773707ebccp-2, -0x1.963a544b672d8p-57},
    {0x1.6f61941e4def1p-2, -0x1.c63aae6f6e918p-56},
    {0x1.a64eec3cc23fdp-2, -0x1.24dec1b50b7ffp-56},
    {0x1.dac670561bb4fp-2, 0x1.a2b7f222f65e2p-56},
    {0x1.0657e94db30d0p-1, -0x1.d5b495f6349e6p-56},
    {0x1.1e00babdefeb4p-1, -0x1.928df287a668fp-58},
    {0x1.345f01cce37bbp-1, 0x1.1021137c71102p-55},
    {0x1.4978fa3269ee1p-1, 0x1.2419a87f2a458p-56},
    {0x1.5d58987169b18p-1, 0x1.0028e4bc5e7cap-57},
    {0x1.700a7c5784634p-1, -0x1.8c34d25aadef6p-56},
    {0x1.819d0b7158a4dp-1, -0x1.bf76229d3b917p-56},
    {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
};

constexpr DD kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr DD kLog2e = {0x1.71547652b82fep+0, 0x1.777d0ffda0d24p-56};
constexpr DD kHalfPiDD = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};
// pi/2 in three parts for the sine's reduction: the first two have 33 significant bits, so
// k x part is exact for |k| < 2^20.
constexpr double kHalfPi1 = 0x1.921fb544p+0;
constexpr double kHalfPi2 = 0x1.0b4611a6p-34;
constexpr double kHalfPi3 = 0x1.3198a2e037073p-69;
constexpr double kRoundShift = 0x1.8p52;  // adding and subtracting it rounds to an integer (ties to even)

// a + b exactly, as hi + lo.
inline DD twoSum(double a, double b) {
  double s = a + b;
  double bb = s - a;
  double err = (a - (s - bb)) + (b - bb);
  return {s, err};
}

// a x b exactly (Dekker's product; no fused multiply-add, whose absence the build guarantees).
inline DD twoProd(double a, double b) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  double p = a * b;
  double ca = kSplit * a;
  double ah = ca - (ca - a);
  double al = a - ah;
  double cb = kSplit * b;
  double bh = cb - (cb - b);
  double bl = b - bh;
  double err = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  return {p, err};
}

inline DD ddMulD(DD a, double b) {
  DD p = twoProd(a.hi, b);
  p.lo = p.lo + a.lo * b;
  return twoSum(p.hi, p.lo);
}

inline DD ddMul(DD a, DD b) {
  DD p = twoProd(a.hi, b.hi);
  p.lo = p.lo + (a.hi * b.lo + a.lo * b.hi);
  return twoSum(p.hi, p.lo);
}

inline DD ddAdd(DD a, DD b) {
  DD s = twoSum(a.hi, b.hi);
  s.lo = s.lo + (a.lo + b.lo);
  return twoSum(s.hi, s.lo);
}

// a / b for a double b, as hi + lo.
inline DD ddDivD(DD a, double b) {
  double q = a.hi / b;
  DD p = twoProd(q, b);
  double r = ((a.hi - p.hi) - p.lo) + a.lo;
  return twoSum(q, r / b);
}

inline double scaleByPow2(double v, int k) {
  // 2^k as a double from its bits; k stays within the normal range here.
  uint64_t bits = static_cast<uint64_t>(static_cast<int64_t>(k) + 1023) << 52;
  double s;
  std::memcpy(&s, &bits, sizeof s);
  return v * s;
}

// std::nextafter(f, up ? +inf : -inf) for a finite f, on the bit pattern: one step of the
// magnitude, up or down; from a zero the smallest subnormal of the step's sign.
inline float nextFloat(float f, bool up) {
  if (f == 0.0f) return up ? std::numeric_limits<float>::denorm_min() : -std::numeric_limits<float>::denorm_min();
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  return std::bit_cast<float>(up == (f > 0.0f) ? bits + 1u : bits - 1u);
}

// hi + lo rounded to float once. hi alone rounds the same unless it lies exactly halfway
// between two floats; then lo decides.
float roundToFloat(DD v) {
  float f = static_cast<float>(v.hi);
  double d = v.hi - static_cast<double>(f);
  if (d == 0.0 || v.lo == 0.0 || !std::isfinite(f)) return f;
  float g = nextFloat(f, d > 0.0);
  double mid = 0.5 * (static_cast<double>(f) + static_cast<double>(g));
  if (v.hi == mid && ((v.lo > 0.0) == (d > 0.0))) return g;
  return f;
}

// 2^(y.hi + y.lo) for |y| < 1100: 2^k x 2^(j/64) x 2^r with |r| <= 1/128, where
// 2^r - 1 = e^s - 1 (s = r ln 2, |s| < 0.0055) is summed to s^7 (tail below 2^-66).
DD exp2DD(DD y) {
  double n = (y.hi * 64.0 + kRoundShift) - kRoundShift;
  double r = (y.hi - n * 0.015625) + y.lo;  // the subtraction is exact
  int ni = static_cast<int>(n);
  int k = ni >> 6;  // floor division: j in 0..63
  int j = ni & 63;
  double s = r * kLn2.hi + r * kLn2.lo;
  double p = 1.0 / 5040.0;
  p = p * s + 1.0 / 720.0;
  p = p * s + 1.0 / 120.0;
  p = p * s + 1.0 / 24.0;
  p = p * s + 1.0 / 6.0;
  p = p * s + 0.5;
  p = p * s * s + s;  // e^s - 1
  const DD t = kExp2Table[j];
  double small = t.lo + (t.hi * p + t.lo * p);
  DD v = twoSum(t.hi, small);
  // Two steps of scaling so that 2^k stays representable for results near the ends of the range.
  int k1 = k / 2;
  int k2 = k - k1;
  return {scaleByPow2(scaleByPow2(v.hi, k1), k2), scaleByPow2(scaleByPow2(v.lo, k1), k2)};
}

// log2 x for finite x > 0: x = 2^e m with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(t),
// t = (m - 1)/(m + 1) in dd; the series to t^25 leaves less than 2^-64.
DD log2DD(double x) {
  int e;
  double m = std::frexp(x, &e);  // exact: m in [0.5, 1)
  if (m < 0.70710678118654752) {
    m = m * 2.0;
    e = e - 1;
  }
  double num = m - 1.0;  // exact
  double den = m + 1.0;  // exact: m has at most 53 bits and lies in [0.7, 1.5)
  DD t = ddDivD({num, 0.0}, den);
  double t2 = t.hi * t.hi;
  double q = 1.0 / 25.0;
  for (int i = 23; i >= 3; i -= 2) q = q * t2 + 1.0 / static_cast<double>(i);
  double tail = t.hi * t2 * q;  // t^3/3 + t^5/5 + ...
  DD lnm = ddAdd(t, {tail, 0.0});
  lnm.hi = lnm.hi * 2.0;
  lnm.lo = lnm.lo * 2.0;
  return ddAdd({static_cast<double>(e), 0.0}, ddMul(lnm, kLog2e));
}

double exp2Arg(double y) { return std::fmin(std::fmax(y, -1100.0), 1100.0); }

// sin and cos of r (dd, |r| <= pi/4 + a little): Taylor series, tails below 2^-62.
DD sinDD(DD r) {
  double z = r.hi * r.hi;
  double p = -1.0 / 1307674368000.0;  // -1/15!
  p = p * z + 1.0 / 6227020800.0;
  p = p * z - 1.0 / 39916800.0;
  p = p * z + 1.0 / 362880.0;
  p = p * z - 1.0 / 5040.0;
  p = p * z + 1.0 / 120.0;
  p = p * z - 1.0 / 6.0;
  double tail = r.hi * z * p;
  return twoSum(r.hi, r.lo + tail);
}

DD cosDD(DD r) {
  DD z = twoProd(r.hi, r.hi);
  z.lo = z.lo + 2.0 * r.hi * r.lo;
  double p = 1.0 / 20922789888000.0;  // 1/16!
  p = p * z.hi - 1.0 / 87178291200.0;
  p = p * z.hi + 1.0 / 479001600.0;
  p = p * z.hi - 1.0 / 3628800.0;
  p = p * z.hi + 1.0 / 40320.0;
  p = p * z.hi - 1.0 / 720.0;
  p = p * z.hi + 1.0 / 24.0;
  double tail = z.hi * z.hi * p;
  DD half = {-0.5 * z.hi, -0.5 * z.lo};
  DD v = twoSum(1.0, half.hi);
  v.lo = v.lo + half.lo + tail;
  return twoSum(v.hi, v.lo);
}

// x - k pi/2 with k the nearest integer, for |x| < 2^19 x pi.
DD reduceHalfPi(double x, int& quadrant) {
  double k = (x * (1.0 / kHalfPiDD.hi) + kRoundShift) - kRoundShift;
  double a = x - k * kHalfPi1;  // both products exact, the difference too (Sterbenz)
  DD r = twoSum(a, -k * kHalfPi2);
  r.lo = r.lo - k * kHalfPi3;
  quadrant = static_cast<int>(static_cast<int64_t>(k) & 3);
  return twoSum(r.hi, r.lo);
}

DD sinOrCos(double x, bool cosine) {
  int quadrant;
  DD r = reduceHalfPi(x, quadrant);
  if (cosine) quadrant = (quadrant + 1) & 3;
  DD v = (quadrant & 1) ? cosDD(r) : sinDD(r);
  if (quadrant & 2) v = {-v.hi, -v.lo};
  return v;
}

// atan q for a dd q in [0, 1]: atan(c) + atan((q - c)/(1 + q c)) with c = j/16 the node nearest
// to q; |t| <= 1/32 and the series to t^17 leaves less than 2^-90.
DD atanUnit(DD q) {
  double jd = (q.hi * 16.0 + kRoundShift) - kRoundShift;
  int j = static_cast<int>(jd);
  double c = jd * 0.0625;
  DD num = twoSum(q.hi - c, q.lo);  // q.hi - c is exact
  DD den = ddAdd({1.0, 0.0}, ddMulD(q, c));
  double t = num.hi / den.hi;
  DD prod = twoProd(t, den.hi);
  double rem = (((num.hi - prod.hi) - prod.lo) + num.lo) - t * den.lo;
  DD td = twoSum(t, rem / den.hi);
  // -t^3/3 + t^5/5 - ... + t^17/17 as t^3 p(t^2)
  double t2 = td.hi * td.hi;
  double p = 1.0 / 17.0;
  for (int i = 15; i >= 3; i -= 2) {
    double inv = 1.0 / static_cast<double>(i);
    p = p * t2 + (((i - 1) / 2) % 2 == 1 ? -inv : inv);
  }
  double tail = td.hi * t2 * p;
  return ddAdd(kAtanTable[j], twoSum(td.hi, td.lo + tail));
}

DD atanDD(double x) {
  double m = std::fabs(x);
  DD r;
  if (m <= 1.0) {
    r = atanUnit({m, 0.0});
  } else if (m < 0x1p60) {
    DD inv = ddDivD({1.0, 0.0}, m);
    DD a = atanUnit(inv);
    r = ddAdd(kHalfPiDD, {-a.hi, -a.lo});
  } else {
    r = ddAdd(kHalfPiDD, {-1.0 / m, 0.0});  // atan(1/m) = 1/m to far below an ulp
  }
  if (x < 0.0) r = {-r.hi, -r.lo};
  return r;
}

}  // namespace

#if !defined(EMBER_NO_LANES)
namespace {

// 2^x for -125 < x < 127 in plain double: the table's 2^(j/64) times 1 + (e^s - 1) summed to
// s^5 (|s| < 0.0055: the tail is below 2^-54), within 2^-50 of the exact value. Rounded to float only where both ends
// of a band of 2^-44 around it round alike: the exact value lies inside the band and rounding is monotonic, so it
// rounds there too, as the dd result (within 2^-60 of it) does. Elsewhere, about one argument in two million, false.
// Every value stays normal: no flag is raised.
inline bool exp2Fast(float x, float& out) {
  const double y = static_cast<double>(x);
  const double n = (y * 64.0 + kRoundShift) - kRoundShift;
  const double r = y - n * 0.015625;  // exact, |r| <= 1/128
  const int ni = static_cast<int>(n);
  const double s = r * kLn2.hi;
  // e^s - 1 to s^5 in two halves that run side by side: s + s^2 (1/2 + s/6 + s^2 (1/24 + s/120)).
  const double s2 = s * s;
  const double a = 0.5 + s * (1.0 / 6.0);
  const double b = 1.0 / 24.0 + s * (1.0 / 120.0);
  const double p = s + s2 * (a + s2 * b);
  const double t = kExp2Table[ni & 63].hi;
  const double v = scaleByPow2(t + t * p, ni >> 6);  // floor division: 2^k, k in -126..127
  const float below = static_cast<float>(v * (1.0 - 0x1p-44));
  const float above = static_cast<float>(v * (1.0 + 0x1p-44));
  out = below;
  return std::bit_cast<uint32_t>(below) == std::bit_cast<uint32_t>(above);
}

}  // namespace
#endif

float fexp2(float x) {
  if (std::isnan(x)) return x;
#if !defined(EMBER_NO_LANES)
  float fast;
  if (x > -125.0f && x < 127.0f && exp2Fast(x, fast)) return fast;
#endif
  return roundToFloat(exp2DD({exp2Arg(static_cast<double>(x)), 0.0}));
}

float fexp(float x) {
  if (std::isnan(x)) return x;
  DD y = ddMulD(kLog2e, exp2Arg(static_cast<double>(x)));
  return roundToFloat(exp2DD(y));
}

float flog2(float x) {
  if (std::isnan(x) || x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
  if (x == 0.0f) return -HUGE_VALF;
  if (std::isinf(x)) return x;
  return roundToFloat(log2DD(static_cast<double>(x)));
}

// x^y as 2^(y log2 |x|); a negative x only with an integer y (odd y keeps the sign).
float fpow(float x, float y) {
  if (y == 0.0f || x == 1.0f) return 1.0f;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<float>::quiet_NaN();
  float ax = std::fabs(x);
  bool negate = false;
  if (x < 0.0f) {
    if (std::isfinite(y) && std::nearbyint(y) != y) return std::numeric_limits<float>::quiet_NaN();
    negate = std::isfinite(y) && std::fabs(y) < 0x1p24f && (static_cast<int32_t>(y) & 1) != 0;
  }
  float r;
  if (ax == 0.0f) {
    r = y > 0.0f ? 0.0f : HUGE_VALF;
  } else if (std::isinf(ax) || std::isinf(y)) {
    bool grows = (ax > 1.0f) == (y > 0.0f);
    r = grows ? HUGE_VALF : 0.0f;
  } else {
    DD l = log2DD(static_cast<double>(ax));
    DD e = ddMulD(l, static_cast<double>(y));
    if (std::fabs(e.hi) > 1100.0) e = {exp2Arg(e.hi), 0.0};
    r = roundToFloat(exp2DD(e));
  }
  return negate ? -r : r;
}

// Accurate for |x| below 2^19 pi, which covers every angle the engine forms.
float fsin(float x) {
  if (!std::isfinite(x)) return std::numeric_limits<float>::quiet_NaN();
  if (x == 0.0f) return x;  // keeps the sign of zero
  return roundToFloat(sinOrCos(static_cast<double>(x), false));
}

float fcos(float x) {
  if (!std::isfinite(x)) return std::numeric_limits<float>::quiet_NaN();
  return roundToFloat(sinOrCos(static_cast<double>(x), true));
}

float fatan(float x) {
  if (std::isnan(x) || x == 0.0f) return x;
  return roundToFloat(atanDD(static_cast<double>(x)));
}

void setSampleRate(int32_t sampleRate) {
  EngineConstants k{};
  float rate = static_cast<float>(sampleRate);
  float r = 1.0f / rate;
  k.baseFreq = (261.6255798339844f * kTwoPow31) * r;
  k.srFactor = 44100.0f * r;
  float a = r * kTwoPi;
  a = a * 150.0f;
  k.boostSin = fsin(a);
  k.boostCos = fcos(a);
  k.dcCoef = 1.0f - 126.0f * r;
  float frames = rate * 128.0f;
  frames = frames / 44100.0f;
  frames = frames + 0.5f;
  k.frameSize = roundToInt(frames);
  k.frameSizeInv = 1.0f / static_cast<float>(k.frameSize);
  // Plugin instances, a song loaded beside the one playing: the constants change with the rate only.
  storeIfChanged(engineConstants, k);
}

float pow2(float x) { return fexp2(x); }

float calcFreq(float x) {
  float e = x - 1.0f;
  e = e * 10.0f;
  return pow2(e);
}

float calcFreq2(float x) {
  float e = x - 1.0f;
  e = e * 11.0f;
  return pow2(e);
}

float powXY(float x, float y) { return fpow(x, y); }

constexpr float kFourPi = 2.0f * kTwoPi;  // exact: a power-of-two multiple

float fastSin(float x) {
  // The exact remainder, quotient truncated toward zero. Inside (-2 pi, 2 pi) it is x itself
  // (a negative x keeps its sign, -0 included); in [2 pi, 4 pi) it is x - 2 pi, which is
  // exact (x is within a factor 2 of 2 pi). Only other arguments, -2 pi and NaN need fmod.
  float r;
  if (x > -kTwoPi && x < kTwoPi) {
    r = x;
  } else if (x >= kTwoPi && x < kFourPi) {
    r = x - kTwoPi;
  } else {
    r = std::fmod(x, kTwoPi);
  }
  if (r < 0.0f) r = r + kTwoPi;
  return sinOfRemainder(r);
}

float fastAtan(float x) {
  const bool negative = std::signbit(x);
  const float m = std::fabs(x);
  const float a = m * m;
  const float r = m < 1.0f ? atanBelowOne(m, a) : atanFromOne(m, a);
  return negative ? -r : r;
}

}  // namespace ember
