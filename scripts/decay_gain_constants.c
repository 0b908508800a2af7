/* Writes src/decay_gain_constants.hpp: the constants of decay_gain's fast
 * path, each worked out with MPFR at 400 bits and rounded to nearest.
 * Run scripts/decay-gain-constants rather than this program by hand: it
 * builds this file against libmpfr and formats what it writes. */
#include <stdio.h>

#include <mpfr.h>

#define BITS 400

static double to_double(mpfr_t x) { return mpfr_get_d(x, MPFR_RNDN); }

/* x split into n doubles, each the nearest to what the previous left. */
static void split(mpfr_t x, int n, double* out)
{
    mpfr_t rest;
    mpfr_init2(rest, BITS);
    mpfr_set(rest, x, MPFR_RNDN);
    for (int i = 0; i < n; ++i) {
        out[i] = to_double(rest);
        mpfr_sub_d(rest, rest, out[i], MPFR_RNDN);
    }
    mpfr_clear(rest);
}

int main(void)
{
    mpfr_t x, c, t;
    mpfr_inits2(BITS, x, c, t, (mpfr_ptr)0);

    printf("// Constants of decay_gain's fast path. Written by scripts/decay-gain-constants\n"
           "// (scripts/decay_gain_constants.c, with MPFR at %d bits); do not edit.\n"
           "#pragma once\n\nnamespace quillmoss {\nnamespace decay_gain_constants {\n\n",
           BITS);

    /* ln(0.001), 0.001 being the double nearest one thousandth. */
    double ln[3];
    mpfr_set_d(x, 0.001, MPFR_RNDN);
    mpfr_log(x, x, MPFR_RNDN);
    split(x, 3, ln);
    printf("// ln(0.001) = LN_HI + LN_MID + LN_LO, each part the double nearest what\n"
           "// the parts before it leave.\n");
    printf("constexpr double LN_HI = %a;\nconstexpr double LN_MID = %a;\nconstexpr double LN_LO = "
           "%a;\n\n",
           ln[0], ln[1], ln[2]);

    /* ln2/128 with its first part cut to 35 bits, so that k * LN2_128_HI is
     * exact for every |k| < 2^18. */
    mpfr_const_log2(c, MPFR_RNDN);
    mpfr_div_ui(c, c, 128, MPFR_RNDN);
    mpfr_t c35;
    mpfr_init2(c35, 35);
    mpfr_set(c35, c, MPFR_RNDN);
    const double c1 = mpfr_get_d(c35, MPFR_RNDN);
    mpfr_sub_d(t, c, c1, MPFR_RNDN);
    double c23[2];
    split(t, 2, c23);
    printf("// ln2/128 = LN2_128_HI + LN2_128_MID + LN2_128_LO; LN2_128_HI has 35\n"
           "// significant bits, so that its product with any |k| < 2^18 is exact.\n");
    printf("constexpr double LN2_128_HI = %a;\nconstexpr double LN2_128_MID = %a;\n"
           "constexpr double LN2_128_LO = %a;\n",
           c1, c23[0], c23[1]);
    mpfr_ui_div(t, 1, c, MPFR_RNDN);
    printf("// 128/ln2, to find the multiple of ln2/128 nearest an argument.\n"
           "constexpr double INV_LN2_128 = %a;\n\n",
           to_double(t));

    printf("// 1/n! for n = 3 ... 7: the polynomial's coefficients beyond r + r^2/2.\n"
           "constexpr double INV_FACTORIAL[5] = {");
    mpfr_set_ui(t, 2, MPFR_RNDN);
    for (unsigned n = 3; n <= 7; ++n) {
        mpfr_mul_ui(t, t, n, MPFR_RNDN);
        mpfr_ui_div(x, 1, t, MPFR_RNDN);
        printf("%s%a", n == 3 ? "" : ", ", to_double(x));
    }
    printf("};\n\n");

    printf("// 2^(j/128) for j = 0 ... 127 as a double-double: the double nearest it,\n"
           "// and the double nearest what that leaves.\n"
           "constexpr double EXP2_TABLE[128][2] = {\n");
    for (int j = 0; j < 128; ++j) {
        double v[2];
        mpfr_set_si(x, j, MPFR_RNDN);
        mpfr_div_ui(x, x, 128, MPFR_RNDN);
        mpfr_exp2(x, x, MPFR_RNDN);
        split(x, 2, v);
        printf("    {%a, %a},\n", v[0], v[1]);
    }
    printf("};\n\n} // namespace decay_gain_constants\n} // namespace quillmoss\n");

    mpfr_clears(x, c, t, c35, (mpfr_ptr)0);
    return 0;
}
