/*
 * Turns text into booleans, integers and floats, either as a reported outcome or by throwing
 * StrError with the offending text quoted. Floats get their own grammar check before
 * std::from_chars runs, while integers go through parse_int. The parse_string_to functions wrap
 * these parsers for the text casts in the header. Their optional variants test for missing text
 * first, so "None" yields an empty result there but a thrown error in the plain ones. Nothing
 * trims whitespace, and no state is kept between calls.
 */
#include "element_cast.hpp"

#include <charconv>

namespace vornix {

namespace {

// Only a is lowered, so b must already be lowercase or its letters can never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

constexpr const char* kParseStringError = "Parse string error: ";

// Whether `s` is a decimal number: digits, an optional point with digits
// (at least one digit on one side), an optional exponent with digits.
// Returns the power of ten of its leading non-zero digit (for over/underflow),
// or nullopt when it is no number.
std::optional<int64_t> decimal_shape(std::string_view s) {
  size_t i = 0, n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  // The minimum doubles as the mark for no non-zero digit seen yet.
  int64_t lead = std::numeric_limits<int64_t>::min();  // power of the first non-zero digit
  size_t int_start = i;
  while (i < n && is_ascii_digit(s[i])) ++i;
  int_digits = i - int_start;
  for (size_t k = int_start; k < i; ++k)
    if (s[k] != '0') {
      // For "250" the 2 sits at k = 0 with i = 3, giving power 2.
      lead = static_cast<int64_t>(i - k) - 1;
      break;
    }
  if (i < n && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < n && is_ascii_digit(s[i])) ++i;
    frac_digits = i - frac_start;
    if (lead == std::numeric_limits<int64_t>::min())
      for (size_t k = frac_start; k < i; ++k)
        if (s[k] != '0') {
          // For "0.05" the 5 is one place past frac_start, giving power -2.
          lead = -static_cast<int64_t>(k - frac_start) - 1;
          break;
        }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t exp_start = i;
    while (i < n && is_ascii_digit(s[i])) {
      // Digits past the cap are consumed but not added, so exp stays below 10^10 and cannot
      // overflow however long the exponent is.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (neg) exp = -exp;
  }
  if (i != n) return std::nullopt;
  // Zero has to leave here: adding a negative exponent to the minimum would overflow.
  if (lead == std::numeric_limits<int64_t>::min()) return int64_t{0};  // zero
  return lead + exp;
}

}  // namespace

template <class F>
std::optional<F> parse_float(std::string_view s, FloatErrorKind* kind) {
  auto fail = [&](FloatErrorKind k) -> std::optional<F> {
    if (kind) *kind = k;
    return std::nullopt;
  };
  if (s.empty()) return fail(FloatErrorKind::Empty);
  bool neg = false;
  std::string_view rest = s;
  // std::from_chars takes no leading plus, so the sign is removed here and applied to the result.
  // A lone sign leaves rest empty, which is reported as Invalid, not Empty.
  if (rest[0] == '+' || rest[0] == '-') {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (iequals(rest, "inf") || iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  if (iequals(rest, "nan")) {
    F nan = std::numeric_limits<F>::quiet_NaN();
    return neg ? -nan : nan;
  }
  // The shape check is stricter than std::from_chars, which would accept the second minus of "--5"
  // or a form such as "nan(1)".
  std::optional<int64_t> lead = decimal_shape(rest);
  if (!lead) return fail(FloatErrorKind::Invalid);
  F v{};
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  // On a range error from_chars leaves v unchanged and does not tell which way it went, so the
  // leading power decides: "1e400" gives 400 and infinity, "1e-400" gives -400 and zero.
  if (res.ec == std::errc::result_out_of_range) {
    // beyond the largest finite value, or below the smallest subnormal
    v = *lead >= 0 ? std::numeric_limits<F>::infinity() : F(0);
  } else if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) {
    return fail(FloatErrorKind::Invalid);
  }
  // Negating last keeps the sign of zero and infinity: "-0" gives -0.0.
  return neg ? -v : v;
}
// The header only declares the template, so a further float type needs its own instantiation here
// to link.
template std::optional<float> parse_float<float>(std::string_view, FloatErrorKind*);
template std::optional<double> parse_float<double>(std::string_view, FloatErrorKind*);

// "None" is matched exactly, so "none" is not missing and goes on to the number parser.
bool is_missing_text(std::string_view s) { return s == "None" || iequals(s, "nan"); }

namespace {
template <class I>
OptIntParse<I> parse_opt_int(std::string_view s) {
  OptIntParse<I> r;
  if (is_missing_text(s)) {
    r.state = OptIntParse<I>::Missing;
    return r;
  }
  IntParse<I> p = parse_int<I>(s);
  if (p.ok) {
    r.state = OptIntParse<I>::Value;
    r.value = p.value;
  } else {
    // The state is already Failed by default, so only the reason is filled in.
    r.kind = p.kind;
  }
  return r;
}

template <class I>
Opt<I> opt_int_or_panic(std::string_view s) {
  OptIntParse<I> p = parse_opt_int<I>(s);
  if (p.state == OptIntParse<I>::Missing) return std::nullopt;
  // parse_int_failure never returns, so the value below is read only after a successful parse.
  if (p.state == OptIntParse<I>::Failed) parse_int_failure(p.kind, s);
  return p.value;
}

template <class I>
I int_or_panic(std::string_view s) {
  IntParse<I> p = parse_int<I>(s);
  if (!p.ok) parse_int_failure(p.kind, s);
  return p.value;
}

template <class F>
F float_or_panic(std::string_view s) {
  // parse_float writes k only when it fails, which is the only case that reads it.
  FloatErrorKind k{};
  std::optional<F> v = parse_float<F>(s, &k);
  if (!v) parse_float_failure(k, s);
  return *v;
}
}  // namespace

OptIntParse<int32_t> parse_opt_i32(std::string_view s) { return parse_opt_int<int32_t>(s); }
OptIntParse<int64_t> parse_opt_i64(std::string_view s) { return parse_opt_int<int64_t>(s); }
OptIntParse<uint64_t> parse_opt_usize(std::string_view s) { return parse_opt_int<uint64_t>(s); }

// "Parse string error: " followed by what is wrong and the text that failed, quoted.
void parse_int_failure(IntErrorKind kind, std::string_view text) {
  throw StrError(std::string(kParseStringError) + int_error_text(kind) + ": " + escaped_quoted(text));
}
void parse_float_failure(FloatErrorKind kind, std::string_view text) {
  throw StrError(std::string(kParseStringError) +
                 (kind == FloatErrorKind::Empty ? "cannot parse float from empty string" : "invalid float literal") +
                 ": " + escaped_quoted(text));
}
void parse_bool_failure(std::string_view text) {
  throw StrError(std::string(kParseStringError) + "provided string was not `true` or `false`: " +
                 escaped_quoted(text));
}

// The match is exact: "True" and "1" both throw.
bool parse_string_to_bool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  parse_bool_failure(s);
}
double parse_string_to_f64(std::string_view s) { return float_or_panic<double>(s); }
float parse_string_to_f32(std::string_view s) { return float_or_panic<float>(s); }
int32_t parse_string_to_i32(std::string_view s) { return int_or_panic<int32_t>(s); }
int64_t parse_string_to_i64(std::string_view s) { return int_or_panic<int64_t>(s); }
uint64_t parse_string_to_usize(std::string_view s) { return int_or_panic<uint64_t>(s); }
Opt<double> parse_string_to_opt_f64(std::string_view s) {
  // Testing first makes "nan" a missing element, while "-nan" passes the test and becomes a
  // present NaN.
  if (is_missing_text(s)) return std::nullopt;
  return float_or_panic<double>(s);
}
Opt<float> parse_string_to_opt_f32(std::string_view s) {
  if (is_missing_text(s)) return std::nullopt;
  return float_or_panic<float>(s);
}
Opt<int32_t> parse_string_to_opt_i32(std::string_view s) { return opt_int_or_panic<int32_t>(s); }
Opt<int64_t> parse_string_to_opt_i64(std::string_view s) { return opt_int_or_panic<int64_t>(s); }
Opt<uint64_t> parse_string_to_opt_usize(std::string_view s) { return opt_int_or_panic<uint64_t>(s); }

}  // namespace vornix
