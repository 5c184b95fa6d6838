"""Writes zandor/elementwise/math_tables.hpp: the tables and polynomials of
the vectorised functions (vec_math.hpp), computed with mpmath.

    python tools/gen_math_tables.py   (needs mpmath)
"""
import struct
from pathlib import Path

import mpmath as mp

mp.mp.prec = 256
N = 128  # entries of exp's table
# the power's logarithm: 32 entries, four registers per field at AVX-512's
# width; ln, ln_1p, log2 and log10: 16, two registers, one permute a look-up
LOG_BITS = 5
LOG_N = 1 << LOG_BITS
LN_BITS = 4
LN_N = 1 << LN_BITS


def log_off(nbits):
    # z in [off, 2 off), off = 0x1.5cp-1 (32 entries) or 0x1.58p-1 (16): 1.0 in
    # the middle of its entry, so that no entry's |r| exceeds 2^-6 (2^-5)
    return 0x3FE6000000000000 - (1 << (52 - nbits - 1))


LOG_OFF = log_off(LOG_BITS)
LN_OFF = log_off(LN_BITS)
INVC_BITS = 10
EXPM1_SMALL = 0.125
ERFCX_TERMS = 13  # significant bits of 1/c: z_hi * invc is then exact
CBRT_PIECES = 16  # m's top four bits: one permute a coefficient with AVX-512
CBRT_TERMS = 5


def bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def dbl(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def h(d):
    return float(d).hex()


def round_bits(v, nb):
    """v rounded to nb significant bits (to nearest)."""
    m, e = mp.frexp(v)
    return float(mp.ldexp(mp.nint(mp.ldexp(m, nb)), e - nb))


def exp_table():
    rows = []
    for j in range(N):
        v = mp.power(2, mp.mpf(j) / N)
        hi = float(v)
        tail = float(v / mp.mpf(hi) - 1)
        rows.append((h(tail), f"0x{(bits(hi) - (j << 45)) % 2**64:016x}"))
    return rows


def log_table(nbits):
    rows, rmin, rmax = [], 0, 0
    step = 1 << (52 - nbits)
    for i in range(1 << nbits):
        lo = dbl(log_off(nbits) + i * step)
        hi = dbl(log_off(nbits) + (i + 1) * step)
        if lo <= 1.0 < hi:
            # around 1 the result is r + p(r) with r = z - 1 exact: no
            # cancellation between log c and r
            invc = 1.0
        else:
            invc = round_bits(1 / ((mp.mpf(lo) + mp.mpf(hi)) / 2), INVC_BITS)
        rmin = min(rmin, lo * invc - 1)
        rmax = max(rmax, hi * invc - 1)
        lc = -mp.log(mp.mpf(invc))
        # hi a multiple of 2^-43, so that k ln2_hi + hi is exact for every k
        # (|k| < 2^11: the sum has at most 53 bits)
        lc_hi = float(mp.nint(lc * 2**43) / 2**43)
        lc_lo = float(lc - mp.mpf(lc_hi))
        rows.append((h(invc), h(lc_hi), h(lc_lo)))
    return rows, rmin, rmax


def ln_polys(ranges):
    """ln(1 + r) - r over the 16-entry table's range of r and, for the power's
    two-double form, ln(1 + r) - r + r^2/2 over the 32-entry one's, divided by
    r^2 and r^3; each error relative to r."""
    f2 = lambda r: (mp.log1p(r) - r) / r**2 if r else mp.mpf(-0.5)
    f3 = lambda r: (mp.log1p(r) - r + r * r / 2) / r**3 if r else mp.mpf(1) / 3
    out = []
    for f, n, p, (rmin, rmax) in ((f2, 8, 2, ranges[0]), (f3, 8, 3, ranges[1])):
        c, _ = mp.chebyfit(f, [rmin, rmax], n, error=True)
        c = [float(v) for v in reversed(c)]
        err = 0
        for i in range(2001):
            u = mp.mpf(rmin) + (mp.mpf(rmax) - rmin) * i / 2000
            if u:
                err = max(err, abs(mp.polyval([mp.mpf(v) for v in reversed(c)], u) - f(u)) * abs(u) ** (p - 1))
        out.append((c, err))
    return out


def poly(f, a, b, n, shift=0):
    """Near-minimax polynomial of n coefficients for f on [a, b] (Chebyshev fit), in
    powers of (x - shift), lowest first, rounded to doubles; and its largest error
    with the rounded coefficients, sampled densely."""
    c, _ = mp.chebyfit(lambda u: f(u + shift), [a - shift, b - shift], n, error=True)
    c = [float(v) for v in reversed(c)]
    err = 0
    for i in range(1, 2000):
        u = mp.mpf(a - shift) + (mp.mpf(b) - a) * i / 2000
        err = max(err, abs(mp.polyval([mp.mpf(v) for v in reversed(c)], u) - f(u + shift)))
    return c, err


def poly_rows(name, what, c, err):
    return [f"// {what}; error <= 2^{float(mp.log(err, 2)):.1f}",
            f"inline constexpr double {name}[{len(c)}] = {{{', '.join(h(v) for v in c)}}};"]


def tan_rational(np_=2, nq=3, m=80, iters=20):
    """P/Q for f(z) = (tan r - r - r^3/3) / r^5, z = r^2, |r| <= pi/4 (a hair
    beyond, for the reduction's rounding), Q(0) = 1: r^3 z P/Q is the part of
    tan r past r + r^3/3 (which is taken in two doubles), at most 0.19 of
    tan r - r, and its error counts as r^5 (P/Q - f) / tan r.  Linear least
    squares on Chebyshev nodes, reweighted towards the minimax error (Lawson);
    the coefficients rounded to doubles one at a time, lowest of P first, the
    rest refitted after each.  The largest weighted error with the rounded
    coefficients, sampled densely."""
    top = (mp.pi / 4) ** 2 * (1 + mp.mpf(2) ** -20)

    def f(z):
        s = mp.sqrt(z)
        return (mp.tan(s) - s - z * s / 3) / (z * z * s)

    def weight(z):
        s = mp.sqrt(z)
        return z * z * s / mp.tan(s)

    zs = [top * (1 - mp.cos(mp.pi * (i + 0.5) / m)) / 2 for i in range(m)]
    fs, ws = [f(z) for z in zs], [weight(z) for z in zs]
    order = [("p", k) for k in range(np_ + 1)] + [("q", k) for k in range(1, nq + 1)]
    fixed = {}

    def solve():
        free = [key for key in order if key not in fixed]
        lw, qprev = [mp.mpf(1)] * m, [mp.mpf(1)] * m
        for _ in range(iters):
            rows, rhs = [], []
            for z, fz, wz, li, qp in zip(zs, fs, ws, lw, qprev):
                s, r0 = li * wz / qp, fz
                rows.append([s * z**k if kind == "p" else -s * fz * z**k for kind, k in free])
                for (kind, k), v in fixed.items():
                    r0 -= v * z**k if kind == "p" else -v * fz * z**k
                rhs.append(s * r0)
            c = mp.qr_solve(mp.matrix(rows), mp.matrix(rhs))[0]
            coef = dict(fixed)
            coef.update(zip(free, c))
            p = [coef[("p", k)] for k in range(np_ + 1)]
            q = [mp.mpf(1)] + [coef[("q", k)] for k in range(1, nq + 1)]
            qprev = [mp.polyval(q[::-1], z) for z in zs]
            errs = [abs(mp.polyval(p[::-1], z) / qz - fz) * wz + mp.mpf(2) ** -120
                    for z, fz, wz, qz in zip(zs, fs, ws, qprev)]
            tot = sum(li * e for li, e in zip(lw, errs))
            lw = [li * e / tot * m for li, e in zip(lw, errs)]
        return coef

    for key in order:
        coef = solve()
        fixed[key] = mp.mpf(float(coef[key]))
    p = [float(fixed[("p", k)]) for k in range(np_ + 1)]
    q = [1.0] + [float(fixed[("q", k)]) for k in range(1, nq + 1)]
    err = 0
    for i in range(1, 3001):
        z = top * i / 3000
        v = mp.polyval([mp.mpf(c) for c in reversed(p)], z) / mp.polyval([mp.mpf(c) for c in reversed(q)], z)
        err = max(err, abs(v - f(z)) * weight(z))
    return p, q, err


def erfcx_table():
    """erfc(z) e^(z^2) on [0, 26): intervals of 1/4 below 4, of 1 above; for each
    its middle and a polynomial in z - middle."""
    f = lambda z: mp.erfc(z) * mp.exp(z * z)
    edges = [i / 4 for i in range(16)] + list(range(4, 27))
    rows, worst = [], 0
    for a, b in zip(edges, edges[1:]):
        mid = (a + b) / 2
        c, err = poly(f, a, b, ERFCX_TERMS, shift=mid)
        worst = max(worst, err / f(mp.mpf(b)))
        rows.append((h(mid), ", ".join(h(v) for v in c)))
    return rows, worst


def cbrt_inv_table():
    """m^(-1/3) on each of the CBRT_PIECES equal pieces of [1, 2), a polynomial in
    powers of m for each; rows of the coefficients of one power, and the largest
    relative error."""
    f = lambda m: mp.power(m, mp.mpf(-1) / 3)
    cols, worst = [], 0
    for i in range(CBRT_PIECES):
        a, b = 1 + mp.mpf(i) / CBRT_PIECES, 1 + mp.mpf(i + 1) / CBRT_PIECES
        c, err = poly(f, a, b, CBRT_TERMS)
        worst = max(worst, err / f(b))
        cols.append(c)
    return [", ".join(h(c[k]) for c in cols) for k in range(CBRT_TERMS)], worst


def main():
    ln2 = mp.log(2)
    ln2n = ln2 / N
    # ln2/N with 35 significant bits: k * hi is exact for |k| < 2^18
    ln2n_hi = round_bits(ln2n, 35)
    ln2n_lo = float(ln2n - mp.mpf(ln2n_hi))
    # ln2 with 42 significant bits: k * hi is exact for |k| < 2^11
    ln2_hi = round_bits(ln2, 42)
    # and lo with 42 too, so that k * lo is exact (the rest, below 2^-86, is
    # far below any result's last place even times k)
    ln2_lo = round_bits(ln2 - mp.mpf(ln2_hi), 42)
    consts = []
    for name, v in (("Ln2", 1 / ln2), ("Ln10", 1 / mp.log(10))):
        c = float(v)
        g = c * 134217729.0  # Veltkamp's split into halves of 26 bits
        ch = g - (g - c)
        consts += [f"inline constexpr double kInv{name} = {h(c)};  // 1/ln{name[2:]} = c + lo, c = h + l",
                   f"inline constexpr double kInv{name}Lo = {h(float(v - mp.mpf(c)))};",
                   f"inline constexpr double kInv{name}H = {h(ch)};",
                   f"inline constexpr double kInv{name}L = {h(c - ch)};"]
    pio4sq = (mp.pi / 4)**2
    sin_c, sin_e = poly(lambda z: (mp.sin(mp.sqrt(z)) - mp.sqrt(z)) / (z * mp.sqrt(z)), 0, pio4sq, 7)
    cos_c, cos_e = poly(lambda z: (mp.cos(mp.sqrt(z)) - 1 + z / 2) / (z * z), 0, pio4sq, 7)
    em1_c, em1_e = poly(lambda x: (mp.expm1(x) - x) / (x * x) if x else mp.mpf(0.5), -EXPM1_SMALL, EXPM1_SMALL, 9)
    # pi/2 in three parts: the first two with 53 - 17 bits, so that n * part
    # is exact for |n| < 2^17
    pio2 = mp.pi / 2
    p1 = round_bits(pio2, 36)
    p2 = round_bits(pio2 - p1, 36)
    p3 = float(pio2 - p1 - p2)
    polys = [
        f"inline constexpr double kExpM1Small = {h(EXPM1_SMALL)};  // |x| below: the polynomial alone",
        *poly_rows("kExpM1Poly", "(e^x - 1 - x) / x^2 on |x| <= kExpM1Small", em1_c, em1_e),
        f"inline constexpr double kTwoOverPi = {h(2 / mp.pi)};",
        f"inline constexpr double kPio2Hi = {h(p1)};  // pi/2 = hi + mid + lo, hi and mid of 36 bits",
        f"inline constexpr double kPio2Mid = {h(p2)};",
        f"inline constexpr double kPio2Lo = {h(p3)};",
        *poly_rows("kSinPoly", "(sin r - r) / r^3 in z = r^2, |r| <= pi/4", sin_c, sin_e),
        *poly_rows("kCosPoly", "(cos r - 1 + z/2) / z^2 in z = r^2, |r| <= pi/4", cos_c, cos_e),
    ]
    tan_p, tan_q, tan_e = tan_rational()
    third = mp.mpf(1) / 3
    polys += [
        f"// (tan r - r - r^3/3) / r^5 = P(z) / Q(z), z = r^2, |r| <= pi/4; its error times r^5 / tan r <= 2^{float(mp.log(tan_e, 2)):.1f}",
        f"inline constexpr double kTanP[{len(tan_p)}] = {{{', '.join(h(v) for v in tan_p)}}};",
        f"inline constexpr double kTanQ[{len(tan_q)}] = {{{', '.join(h(v) for v in tan_q)}}};",
        f"inline constexpr double kThird = {h(third)};  // 1/3 = kThird + kThirdLo",
        f"inline constexpr double kThirdLo = {h(third - mp.mpf(float(third)))};",
    ]
    cbrt_rows, cbrt_err = cbrt_inv_table()
    third = [mp.power(2, mp.mpf(j) / 3) for j in range(3)]
    polys += [
        f"// m^(-1/3) on each sixteenth of 1 <= m < 2 (by m's top four bits), a polynomial in",
        f"// powers of m: c[k][i] the coefficient of m^k on the i-th; relative error <= 2^{float(mp.log(cbrt_err, 2)):.1f}",
        "struct CbrtInvTable {",
        f"  double c[{CBRT_TERMS}][{CBRT_PIECES}];",
        "};",
        "inline constexpr CbrtInvTable kCbrtInv = {{",
        *[f"    {{{r}}}," for r in cbrt_rows],
        "}};",
        f"inline constexpr double kCbrtInvSq3[3] = {{{', '.join(h(1 / (3 * t * t)) for t in third)}}};  // 2^(-2j/3) / 3",
        f"inline constexpr double kCbrtScale[3] = {{{', '.join(h(t) for t in third)}}};  // 2^(j/3)",
        "inline constexpr double kCbrtPow2[3] = {1.0, 2.0, 4.0};",
    ]
    erfcx, erfcx_err = erfcx_table()
    polys += [
        f"// erfc(z) e^(z^2) on [0, 26): intervals of 1/4 below 4, of 1 above; relative error <= 2^{float(mp.log(erfcx_err, 2)):.1f}",
        "struct ErfcxEntry {",
        "  double mid;",
        f"  double c[{ERFCX_TERMS}];  // in powers of z - mid",
        "};",
        f"inline constexpr ErfcxEntry kErfcxTable[{len(erfcx)}] = {{",
        *[f"    {{{m}, {{{c}}}}}," for m, c in erfcx],
        "};",
    ]
    et = exp_table()
    lt, rmin, rmax = log_table(LOG_BITS)
    lt16, rmin16, rmax16 = log_table(LN_BITS)
    (ln_c, ln_e), (lnp_c, lnp_e) = ln_polys([(rmin16, rmax16), (rmin, rmax)])
    out = [
        "// Generated by tools/gen_math_tables.py (mpmath); do not edit.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace vornix::vmath {",
        "",
        f"inline constexpr int kTableBits = 7;",
        f"inline constexpr double kInvLn2N = {h(N / ln2)};  // {N}/ln2",
        f"inline constexpr double kLn2NHi = {h(ln2n_hi)};  // ln2/{N}, 35 bits",
        f"inline constexpr double kLn2NLo = {h(ln2n_lo)};",
        f"inline constexpr double kLn2 = {h(ln2)};",
        f"inline constexpr double kLn2Hi = {h(ln2_hi)};  // ln2, 42 bits",
        f"inline constexpr double kLn2Lo = {h(ln2_lo)};  // 42 bits",
        *consts,
        *polys,
        f"inline constexpr int kLogBits = {LOG_BITS};",
        f"inline constexpr uint64_t kLogOff = 0x{LOG_OFF:016x};",
        f"inline constexpr int kLnBits = {LN_BITS};",
        f"inline constexpr uint64_t kLnOff = 0x{LN_OFF:016x};",
        f"// {float(rmin):.6g} <= z * invc - 1 <= {float(rmax):.6g} over the power's table of the logarithm,",
        f"// {float(rmin16):.6g} <= z * invc - 1 <= {float(rmax16):.6g} over that of ln, ln_1p, log2 and log10",
        *poly_rows("kLn1pPoly", "(ln(1 + r) - r) / r^2 over the 16-entry table's r, relative to r", ln_c, ln_e),
        *poly_rows("kLnPrecisePoly", "(ln(1 + r) - r + r^2/2) / r^3 over the 32-entry table's r, relative to r", lnp_c, lnp_e),
        "",
        "// 2^(j/N) = H (1 + tail): {tail, bits of H - (j << 45)}",
        "struct ExpEntry {",
        "  double tail;",
        "  uint64_t sbits;",
        "};",
        f"inline constexpr ExpEntry kExpTable[{N}] = {{",
        *[f"    {{{a}, {b}}}," for a, b in et],
        "};",
        "",
        "// For the z of entry i: invc (few bits, near 1/z) and -ln(invc) = hi + lo,",
        "// hi a multiple of 2^-43; one array a field, for look-ups by permutes.",
        "template <int N>",
        "struct LogTableOf {",
        "  double invc[N], logc_hi[N], logc_lo[N];",
        "};",
        "using LogTable = LogTableOf<32>;  // the power's",
        f"inline constexpr LogTableOf<{LOG_N}> kLogTable = {{",
        *[f"    {{{', '.join(r[f] for r in lt)}}}," for f in range(3)],
        "};",
        "// ln's, ln_1p's, log2's and log10's",
        f"inline constexpr LogTableOf<{LN_N}> kLnTable = {{",
        *[f"    {{{', '.join(r[f] for r in lt16)}}}," for f in range(3)],
        "};",
        "",
        "}  // namespace vornix::vmath",
        "",
    ]
    path = Path(__file__).resolve().parents[1] / "zandor/elementwise/math_tables.hpp"
    path.write_text("\n".join(out))
    print(f"wrote {path}; {float(rmin):.6g} <= r <= {float(rmax):.6g}")


if __name__ == "__main__":
    main()
