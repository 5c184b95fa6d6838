#include "dt_format.hpp"

#include <algorithm>
#include <cstring>

#include "zandor/base/error.hpp"
#include "zandor/base/int_parse.hpp"
#include "civil.hpp"

namespace vornix::dtfmt {

namespace {

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// ' ' and '\t' '\n' '\v' '\f' '\r' (9 to 13)
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Broken-down present value.
struct Parts {
  int64_t year;
  unsigned month, day;
  int hour, minute, second;
  int32_t nanos;
  int64_t days;  // since the epoch
  int yday;      // 1..366
  int wday;      // 0 = Monday
};

constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Any instant, by signed 64-bit calendar arithmetic.
Parts split_wide(const OptDateTime& dt) {
  Parts p;
  p.days = civil::floor_div(dt.secs, 86400);
  int64_t sod = civil::floor_mod(dt.secs, 86400);
  civil::Ymd ymd = civil::civil_from_days(p.days);
  p.year = ymd.year;
  p.month = ymd.month;
  p.day = ymd.day;
  p.hour = static_cast<int>(sod / 3600);
  p.minute = static_cast<int>(sod / 60 % 60);
  p.second = static_cast<int>(sod % 60);
  p.nanos = dt.nanos;
  p.yday = kDaysBefore[p.month - 1] + static_cast<int>(p.day) + (p.month > 2 && civil::is_leap(p.year));
  p.wday = static_cast<int>(civil::floor_mod(p.days + 3, 7));  // 1970-01-01 was a Thursday
  return p;
}

// Instants of the calendar's range are split on unsigned counts from a day
// 700 cycles of 400 years before 0000-03-01, so every quotient is a
// multiplication on 32 or 64 bits without a sign to correct (Neri and
// Schneider's forms: years start in March, so the leap day ends a year).
constexpr uint32_t kCycles = 700;
constexpr int64_t kShiftDays = 719468 + int64_t{146097} * kCycles;  // 0000-03-01 is day -719468
constexpr int64_t kLoSecs = civil::kMinDay * 86400, kHiSecs = civil::kMaxDay * 86400 + 86399;
static_assert(civil::kMinDay + kShiftDays >= 0 && 4 * (civil::kMaxDay + kShiftDays) + 3 <= UINT32_MAX);

Parts split(const OptDateTime& dt) {
  if (dt.secs < kLoSecs || dt.secs > kHiSecs) return split_wide(dt);
  const uint64_t u = static_cast<uint64_t>(dt.secs + kShiftDays * 86400);
  const auto n = static_cast<uint32_t>(u / 86400);  // days since the shifted start
  const auto sod = static_cast<uint32_t>(u - uint64_t{n} * 86400);
  const uint32_t n1 = 4 * n + 3;
  const uint32_t century = n1 / 146097;
  const uint32_t n2 = n1 % 146097 / 4 * 4 + 3;
  const uint64_t p2 = uint64_t{2939745} * n2;
  const auto year_of_century = static_cast<uint32_t>(p2 >> 32);
  const uint32_t day_of_year = static_cast<uint32_t>(p2) / 2939745 / 4;  // from March 1
  const uint32_t n3 = 2141 * day_of_year + 197913;
  const bool jan_feb = day_of_year >= 306;
  const uint32_t march_year = 100 * century + year_of_century;  // a multiple of 400 before the true one
  Parts p;
  p.days = static_cast<int64_t>(n) - kShiftDays;
  p.year = static_cast<int64_t>(march_year) - int64_t{400} * kCycles + jan_feb;
  p.month = (n3 >> 16) - (jan_feb ? 12 : 0);
  p.day = (n3 & 0xffff) / 2141 + 1;
  p.hour = static_cast<int>(sod / 3600);
  p.minute = static_cast<int>(sod / 60 % 60);
  p.second = static_cast<int>(sod % 60);
  p.nanos = dt.nanos;
  // March to December: the year of the March count, whose leap is the true year's
  const uint32_t y = march_year;
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  p.yday = jan_feb ? static_cast<int>(day_of_year) - 305 : static_cast<int>(day_of_year) + 60 + leap;
  p.wday = static_cast<int>((n + (3 + 7 - kShiftDays % 7) % 7) % 7);  // 1970-01-01 was a Thursday
  return p;
}

// Digit writers: each returns the position after what it wrote.  Formatting
// one value costs a calendar split and a few multiplications, with no call
// into stdio.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* put2(char* p, unsigned v) {  // v < 100
  std::memcpy(p, kPairs + 2 * v, 2);
  return p + 2;
}

// v < 10^width, zero-padded to exactly `width` digits.
char* put_fixed(char* p, uint64_t v, int width) {
  char* end = p + width;
  char* q = end;
  while (q - p >= 2) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (q > p) *--q = static_cast<char>('0' + v % 10);
  return end;
}

// At least `width` digits, zero-padded.
char* put_min(char* p, uint64_t v, int width) {
  char tmp[20];
  char* q = tmp + sizeof tmp;
  do {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int n = static_cast<int>(tmp + sizeof tmp - q); n < width; ++n) *p++ = '0';
  const size_t n = static_cast<size_t>(tmp + sizeof tmp - q);
  std::memcpy(p, q, n);
  return p + n;
}

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Four digits within 0..9999; beyond it a sign and at least four digits.
char* put_year(char* p, int64_t y) {
  if (y >= 0 && y <= 9999) {
    const auto v = static_cast<unsigned>(y);
    return put2(put2(p, v / 100), v % 100);
  }
  *p++ = y < 0 ? '-' : '+';
  return put_min(p, magnitude(y), 4);
}

char* put_text(char* p, const char* s, size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}

// The longest text of one directive.
size_t field_len(const Item& it) {
  switch (it.c) {
    case 'Y': return 7;   // a sign and six digits at the calendar's ends
    case 'f': return it.width == 3 ? 3 : it.width == 9 ? 9 : 6;
    case 'j': return 3;
    case 'B': case 'A': return 9;  // "September", "Wednesday"
    case 'b': case 'h': case 'a': return 3;
    case 's': return 20;  // a sign and 19 digits
    case '%': return 1;
    default: return 2;
  }
}

bool known_field(char c) {
  switch (c) {
    case 'Y': case 'y': case 'm': case 'd': case 'e': case 'H': case 'I': case 'M': case 'S': case 'f':
    case 'p': case 'j': case 'b': case 'h': case 'B': case 'a': case 'A': case 's': case '%':
      return true;
    default:
      return false;
  }
}

void add_expansion(Pattern& p, std::string_view e) {
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '%') {
      p.items.push_back({Item::Field, e[i + 1], 0});
      ++i;
    } else {
      p.items.push_back({Item::Literal, e[i], 0});
    }
  }
}

// The fields a parse reads, by slot (Fields); the first eight are those a
// fixed-width read fills (FixedNumber::slot).
enum FieldSlot : uint8_t {
  kYear, kMonth, kDay, kYday, kHour24, kHour12, kMinute, kSecond, kTimestamp, kWday, kPm, kFieldSlots
};

// The fixed-width plan of a valid pattern (Pattern::fixed_len).
void plan_fixed(Pattern& p) {
  size_t at = 0;
  std::vector<FixedByte> bytes;
  std::vector<FixedNumber> numbers;
  for (const Item& it : p.items) {
    if (it.kind != Item::Field || it.c == '%') {
      bytes.push_back({static_cast<uint8_t>(at), it.kind == Item::Field ? '%' : it.c, it.kind == Item::Space});
      ++at;
    } else {
      uint8_t width = 2, slot;
      switch (it.c) {
        case 'Y': width = 4; slot = kYear; break;
        case 'y': slot = kYear; break;
        case 'm': slot = kMonth; break;
        case 'd': case 'e': slot = kDay; break;
        case 'j': width = 3; slot = kYday; break;
        case 'H': slot = kHour24; break;
        case 'I': slot = kHour12; break;
        case 'M': slot = kMinute; break;
        case 'S': slot = kSecond; break;
        default: return;  // names, fractions, %p, %s: the general parse only
      }
      numbers.push_back({static_cast<uint8_t>(at), width, slot, it.c == 'y'});
      at += width;
    }
    if (at > 255) return;
  }
  p.fixed_len = at;
  p.fixed_bytes = std::move(bytes);
  p.fixed_numbers = std::move(numbers);
}

}  // namespace

Pattern compile(std::string_view fmt) {
  Pattern p;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      p.items.push_back({is_space(c) ? Item::Space : Item::Literal, c, 0});
      continue;
    }
    if (i + 1 >= fmt.size()) {
      p.valid = false;
      if (p.bad.empty()) p.bad = "%";
      break;
    }
    char d = fmt[i + 1];
    if ((d == '3' || d == '6' || d == '9') && i + 2 < fmt.size() && fmt[i + 2] == 'f') {
      p.items.push_back({Item::Field, 'f', static_cast<uint8_t>(d - '0')});
      i += 2;
      continue;
    }
    ++i;
    if (d == 'F')
      add_expansion(p, "%Y-%m-%d");
    else if (d == 'T')
      add_expansion(p, "%H:%M:%S");
    else if (d == 'D')
      add_expansion(p, "%m/%d/%y");
    else if (d == 'R')
      add_expansion(p, "%H:%M");
    else if (known_field(d))
      p.items.push_back({Item::Field, d, 0});
    else {
      if (p.valid) {
        // the whole character after the '%', not the first byte of its UTF-8 form
        size_t len = 1;
        while (i + len < fmt.size() && (static_cast<unsigned char>(fmt[i + len]) & 0xC0) == 0x80) ++len;
        p.bad = "%" + std::string(fmt.substr(i, len));
      }
      p.valid = false;
    }
  }
  for (const Item& it : p.items) p.max_len += it.kind == Item::Field ? field_len(it) : 1;
  if (p.valid) plan_fixed(p);
  return p;
}

void format(const Pattern& pat, const OptDateTime& dt, std::string& out) {
  if (!pat.valid)
    throw StrError("unsupported directive " + escaped(pat.bad) +
                   "; the directives: %Y %y %m %d %e %H %I %p %M %S %f %3f %6f %9f %j %b %h %B %a %A %s %F %T %D %R "
                   "%%");
  const size_t old = out.size();
  out.resize(old + pat.max_len);
  out.resize(old + format_to(pat, dt, out.data() + old));
}

size_t format_to(const Pattern& pat, const OptDateTime& dt, char* buf) {
  const Parts p = split(dt);
  char* o = buf;
  for (const Item& it : pat.items) {
    if (it.kind != Item::Field) {
      *o++ = it.c;
      continue;
    }
    switch (it.c) {
      case 'Y': o = put_year(o, p.year); break;
      case 'y': o = put2(o, static_cast<unsigned>(civil::floor_mod(p.year, 100))); break;
      case 'm': o = put2(o, p.month); break;
      case 'd': o = put2(o, p.day); break;
      case 'e':
        o = put2(o, p.day);
        if (p.day < 10) o[-2] = ' ';
        break;
      case 'H': o = put2(o, static_cast<unsigned>(p.hour)); break;
      case 'I': o = put2(o, static_cast<unsigned>((p.hour + 11) % 12 + 1)); break;
      case 'M': o = put2(o, static_cast<unsigned>(p.minute)); break;
      case 'S': o = put2(o, static_cast<unsigned>(p.second)); break;
      case 'f': {
        const auto ns = static_cast<uint64_t>(p.nanos);
        if (it.width == 3)
          o = put_fixed(o, ns / 1'000'000, 3);
        else if (it.width == 9)
          o = put_fixed(o, ns, 9);
        else
          o = put_fixed(o, ns / 1000, 6);
        break;
      }
      case 'p': o = put_text(o, p.hour < 12 ? "AM" : "PM", 2); break;
      case 'j': o = put_fixed(o, static_cast<uint64_t>(p.yday), 3); break;
      case 'b': case 'h': o = put_text(o, kMonthNames[p.month - 1], 3); break;
      case 'B': {
        const char* name = kMonthNames[p.month - 1];
        o = put_text(o, name, std::strlen(name));
        break;
      }
      case 'a': o = put_text(o, kDayNames[p.wday], 3); break;
      case 'A': {
        const char* name = kDayNames[p.wday];
        o = put_text(o, name, std::strlen(name));
        break;
      }
      case 's':
        if (dt.secs < 0) *o++ = '-';
        o = put_min(o, magnitude(dt.secs), 1);
        break;
      case '%': *o++ = '%'; break;
    }
  }
  return static_cast<size_t>(o - buf);
}

namespace {

// A year read as two digits: 69 to 99 are the 1900s, 0 to 68 the 2000s
// (the POSIX and Python pivot).
constexpr int64_t full_year(int64_t two_digits) { return two_digits < 69 ? 2000 + two_digits : 1900 + two_digits; }

// Reader over the text being parsed.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  // (inlined, as digits: a call a field cost more than its reading)
  [[gnu::always_inline]] void skip_space() {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  // Reads min..max digits; -1 when fewer than min (at most 15 digits: the
  // value always fits and is never negative).
  [[gnu::always_inline]] int64_t digits(size_t min, size_t max) {
    const size_t start = i, end = std::min(s.size(), i + max);
    int64_t v = 0;
    while (i < end && is_ascii_digit(s[i])) v = v * 10 + (s[i++] - '0');
    return i - start < min ? -1 : v;
  }
  // Matches one name from a table, full or its first three letters, ignoring case.
  std::optional<int> name(const char* const* table, int count) {
    for (int k = 0; k < count; ++k) {
      std::string_view full = table[k];
      for (size_t len : {full.size(), size_t{3}}) {
        if (s.size() - i < len) continue;
        bool eq = true;
        for (size_t j = 0; j < len && eq; ++j) eq = ascii_lower(s[i + j]) == ascii_lower(full[j]);
        if (eq) {
          i += len;
          return k;
        }
      }
    }
    return std::nullopt;
  }
};

// The fields read, as numbers by slot, and which were read (bit k: slot k;
// the values of the others are never read).  Only the mask is cleared: a
// struct of optionals was cleared whole before every parse.
struct Fields {
  int64_t num[kFieldSlots];
  unsigned set = 0;
  int32_t nanos = 0;
  bool has(FieldSlot k) const { return set >> k & 1; }
  int64_t get_or(FieldSlot k, int64_t d) const { return has(k) ? num[k] : d; }
  void put(FieldSlot k, int64_t v) {
    num[k] = v;
    set |= 1u << k;
  }
};

bool read_field(Reader& r, const Item& it, Fields& f) {
  auto num = [&](size_t min, size_t max) {
    r.skip_space();
    return r.digits(min, max);
  };
  switch (it.c) {
    case 'Y': {
      r.skip_space();
      if (!r.at_end() && (r.s[r.i] == '+' || r.s[r.i] == '-')) {
        bool neg = r.s[r.i] == '-';
        ++r.i;
        auto v = r.digits(1, 9);
        if (v < 0) return false;
        f.put(kYear, neg ? -v : v);
      } else {
        auto v = r.digits(1, 4);
        if (v < 0) return false;
        f.put(kYear, v);
      }
      return true;
    }
    case 'y': {
      auto v = num(1, 2);
      if (v < 0) return false;
      f.put(kYear, full_year(v));
      return true;
    }
    case 'm': { auto v = num(1, 2); if (v < 0) return false; f.put(kMonth, v); return true; }
    case 'd': case 'e': { auto v = num(1, 2); if (v < 0) return false; f.put(kDay, v); return true; }
    case 'H': { auto v = num(1, 2); if (v < 0) return false; f.put(kHour24, v); return true; }
    case 'I': { auto v = num(1, 2); if (v < 0) return false; f.put(kHour12, v); return true; }
    case 'M': { auto v = num(1, 2); if (v < 0) return false; f.put(kMinute, v); return true; }
    case 'S': { auto v = num(1, 2); if (v < 0) return false; f.put(kSecond, v); return true; }
    case 'j': { auto v = num(1, 3); if (v < 0) return false; f.put(kYday, v); return true; }
    case 'f': {
      // A fraction of a second: ".5" is half a second.
      size_t start = r.i;
      auto v = r.digits(1, 9);
      if (v < 0) return false;
      int64_t ns = v;
      for (size_t k = r.i - start; k < 9; ++k) ns *= 10;
      f.nanos = static_cast<int32_t>(ns);
      return true;
    }
    case 'p': {
      if (r.s.size() - r.i < 2) return false;
      char a = ascii_lower(r.s[r.i]), b = ascii_lower(r.s[r.i + 1]);
      if (b != 'm' || (a != 'a' && a != 'p')) return false;
      f.put(kPm, a == 'p');
      r.i += 2;
      return true;
    }
    case 'b': case 'h': case 'B': {
      auto k = r.name(kMonthNames, 12);
      if (!k) return false;
      f.put(kMonth, *k + 1);
      return true;
    }
    case 'a': case 'A': {
      auto k = r.name(kDayNames, 7);
      if (!k) return false;
      f.put(kWday, *k);
      return true;
    }
    case 's': {
      r.skip_space();
      bool neg = false;
      if (!r.at_end() && (r.s[r.i] == '+' || r.s[r.i] == '-')) {
        neg = r.s[r.i] == '-';
        ++r.i;
      }
      auto v = r.digits(1, 15);  // beyond the calendar range anyway
      if (v < 0) return false;
      f.put(kTimestamp, neg ? -v : v);
      return true;
    }
    case '%':
      if (r.at_end() || r.s[r.i] != '%') return false;
      ++r.i;
      return true;
  }
  return false;
}

// civil::days_from_civil for the years of the calendar range only (a year
// before it for January and February): shifted by whole eras to be
// nonnegative, every division is of an unsigned number by a constant, with
// no correction of a floor.  Four hundred years hold the same days anywhere.
constexpr int64_t days_from_civil_in_range(int64_t y, unsigned m, unsigned d) {
  constexpr int64_t kEras = 656;  // 656 * 400 > 1 - civil::kMinYear
  const auto ys = static_cast<uint64_t>(y - (m <= 2) + kEras * 400);
  const uint64_t era = ys / 400, yoe = ys % 400;
  const uint64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era * 146097 + doe) - 719468 - kEras * 146097;
}
static_assert(days_from_civil_in_range(civil::kMinYear, 1, 1) == civil::kMinDay);
static_assert(days_from_civil_in_range(civil::kMaxYear, 12, 31) == civil::kMaxDay);
static_assert(days_from_civil_in_range(1970, 1, 1) == 0 && days_from_civil_in_range(2000, 3, 1) == 11017);
static_assert(days_from_civil_in_range(-1, 12, 31) == civil::days_from_civil(-1, 12, 31));

OptDateTime assemble(const Fields& f) {
  // time of day
  int hour = 0;
  if (f.has(kHour12)) {
    const int64_t h12 = f.num[kHour12];
    if (h12 < 1 || h12 > 12) return OptDateTime::none();
    hour = static_cast<int>(h12 % 12) + (f.get_or(kPm, 0) ? 12 : 0);
    if (f.has(kHour24) && f.num[kHour24] != hour) return OptDateTime::none();
  } else if (f.has(kHour24)) {
    hour = static_cast<int>(f.num[kHour24]);
  }
  // AM or PM beside a 24-hour clock or a count of seconds must name the half of the day they give.
  auto half_agrees = [&](int h) { return !f.has(kPm) || (h >= 12) == (f.num[kPm] != 0); };
  if (f.has(kHour24) && !half_agrees(hour)) return OptDateTime::none();
  const int minute = static_cast<int>(f.get_or(kMinute, 0)), second = static_cast<int>(f.get_or(kSecond, 0));
  if (hour > 23 || minute > 59 || second > 59) return OptDateTime::none();
  // A timestamp fixes the instant; other fields must agree with it.
  if (f.has(kTimestamp)) {
    OptDateTime t = DateTime::from_secs(f.num[kTimestamp], f.nanos);
    if (t.is_none()) return t;
    Parts p = split(t);
    auto agrees = [&](FieldSlot k, int64_t v) { return !f.has(k) || f.num[k] == v; };
    bool ok = agrees(kYear, p.year) && agrees(kMonth, p.month) && agrees(kDay, p.day) && agrees(kYday, p.yday) &&
              agrees(kWday, p.wday) && (!(f.has(kHour12) || f.has(kHour24)) || hour == p.hour) && half_agrees(p.hour) &&
              (!f.has(kMinute) || minute == p.minute) && (!f.has(kSecond) || second == p.second);
    return ok ? t : OptDateTime::none();
  }
  // date
  if (!f.has(kYear)) return OptDateTime::none();  // (the value of a field not read is never set)
  const int64_t year = f.num[kYear];
  if (year < civil::kMinYear || year > civil::kMaxYear) return OptDateTime::none();
  int64_t days;
  if (f.has(kMonth) && f.has(kDay)) {
    const int64_t month = f.num[kMonth], day = f.num[kDay];
    if (month < 1 || month > 12 || day < 1 || day > civil::days_in_month(year, static_cast<unsigned>(month)))
      return OptDateTime::none();
    days = days_from_civil_in_range(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    if (f.has(kYday) && days - days_from_civil_in_range(year, 1, 1) + 1 != f.num[kYday]) return OptDateTime::none();
  } else if (f.has(kYday)) {
    // The day of the year fixes the date; a month or a day read beside it must agree.
    const int64_t yday = f.num[kYday];
    if (yday < 1 || yday > (civil::is_leap(year) ? 366 : 365)) return OptDateTime::none();
    days = days_from_civil_in_range(year, 1, 1) + yday - 1;
    if (f.has(kMonth) || f.has(kDay)) {
      const civil::Ymd ymd = civil::civil_from_days(days);
      if (f.get_or(kMonth, ymd.month) != ymd.month || f.get_or(kDay, ymd.day) != ymd.day) return OptDateTime::none();
    }
  } else {
    return OptDateTime::none();
  }
  if (f.has(kWday) && civil::floor_mod(days + 3, 7) != f.num[kWday]) return OptDateTime::none();
  return DateTime::from_days(days, hour * 3600 + minute * 60 + second, f.nanos);
}

// A text of the pattern's fixed length whose bytes match and whose numbers
// are all digits, read at their places: what the general parse reads from
// it (each number then takes all its digits, no blank is skipped before
// one, and each blank of the pattern meets one).  False otherwise (f is
// then dropped).
bool parse_fixed(const Pattern& pat, std::string_view s, Fields& f) {
  for (const FixedByte& b : pat.fixed_bytes)
    if (b.space ? !is_space(s[b.at]) : s[b.at] != b.c) return false;
  for (const FixedNumber& d : pat.fixed_numbers) {
    // (each width's digits read at once, with one test of all of them: a
    // loop of 2 or 4 turns by turns mispredicted its end)
    auto digit = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[d.at + k])) - '0'; };
    const unsigned a = digit(0), b = digit(1);
    unsigned x = a * 10 + b, bad = (a > 9) | (b > 9);
    if (d.width >= 3) {
      const unsigned c = digit(2);
      x = x * 10 + c;
      bad |= c > 9;
    }
    if (d.width == 4) {
      const unsigned e = digit(3);
      x = x * 10 + e;
      bad |= e > 9;
    }
    if (bad) return false;
    const int v = static_cast<int>(x);
    f.put(static_cast<FieldSlot>(d.slot), d.pivot ? full_year(v) : v);
  }
  return true;
}

}  // namespace

OptDateTime parse(const Pattern& pat, std::string_view text) {
  if (!pat.valid) return OptDateTime::none();
  if (pat.fixed_len != 0 && text.size() == pat.fixed_len) {
    Fields f;
    if (parse_fixed(pat, text, f)) return assemble(f);
  }
  Reader r{text};
  Fields f;
  for (const Item& it : pat.items) {
    switch (it.kind) {
      case Item::Space:
        r.skip_space();
        break;
      case Item::Literal:
        if (r.at_end() || r.s[r.i] != it.c) return OptDateTime::none();
        ++r.i;
        break;
      case Item::Field:
        if (!read_field(r, it, f)) return OptDateTime::none();
        break;
    }
  }
  if (!r.at_end()) return OptDateTime::none();
  return assemble(f);
}

namespace {

constexpr size_t kDefaultMax = 7 + 15 + 10;  // year, "-mm-dd HH:MM:SS", ".nnnnnnnnn"

// The default display of a present value, written to `buf` (kDefaultMax bytes).
size_t default_to(const OptDateTime& dt, char* buf) {
  const Parts p = split(dt);
  char* o = put_year(buf, p.year);
  *o++ = '-';
  o = put2(o, p.month);
  *o++ = '-';
  o = put2(o, p.day);
  *o++ = ' ';
  o = put2(o, static_cast<unsigned>(p.hour));
  *o++ = ':';
  o = put2(o, static_cast<unsigned>(p.minute));
  *o++ = ':';
  o = put2(o, static_cast<unsigned>(p.second));
  if (p.nanos != 0) {
    const auto ns = static_cast<uint64_t>(p.nanos);
    *o++ = '.';
    if (ns % 1'000'000 == 0)
      o = put_fixed(o, ns / 1'000'000, 3);
    else if (ns % 1000 == 0)
      o = put_fixed(o, ns / 1000, 6);
    else
      o = put_fixed(o, ns, 9);
  }
  return static_cast<size_t>(o - buf);
}

}  // namespace

std::string default_text(const OptDateTime& dt) {
  if (dt.is_none()) return "NaT";
  char buf[kDefaultMax];
  return std::string(buf, default_to(dt, buf));
}

}  // namespace vornix::dtfmt

namespace vornix {

namespace {

// The patterns that casts of text try, in order.  Date-only patterns give
// midnight; the day-first forms read the time after a blank or at once.
const std::vector<dtfmt::Pattern>& builtin_patterns() {
  static const std::vector<dtfmt::Pattern> pats = [] {
    std::vector<dtfmt::Pattern> v;
    for (const char* f : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d", "%Y%m%d", "%Y%m%d %H%M%S",
                          "%d/%m/%Y", "%d/%m/%Y %H%M%S", "%Y%m%d%H%M%S", "%d/%m/%Y%H%M%S"})
      v.push_back(dtfmt::compile(f));
    return v;
  }();
  return pats;
}

}  // namespace

OptDateTime DateTime::parse_str(std::string_view text) {
  if (text == "NaT") return OptDateTime::none();  // what a missing date-time is written as
  for (const dtfmt::Pattern& p : builtin_patterns()) {
    OptDateTime v = dtfmt::parse(p, text);
    if (v.has_value()) return v;
  }
  throw StrError("can not parse datetime from string: " + escaped(text));
}

std::string DateTime::strftime(const OptDateTime& dt, std::optional<std::string_view> fmt) {
  if (dt.is_none()) return "NaT";
  if (!fmt) return dtfmt::default_text(dt);
  std::string out;
  dtfmt::format(dtfmt::compile(*fmt), dt, out);
  return out;
}

OptDateTime DateTime::strptime(std::string_view text, std::string_view fmt) {
  return dtfmt::parse(dtfmt::compile(fmt), text);
}

NdArray<std::string> strftime_array(const NdView<const OptDateTime>& src, std::optional<std::string_view> fmt) {
  // Each text is written to one scratch buffer and assigned to its cell from
  // there: one copy a value, where a string made and then moved in copied it
  // twice.
  if (!fmt) {
    char buf[dtfmt::kDefaultMax];
    return map_keep_layout<std::string>(src, [&](const OptDateTime& x) -> std::string_view {
      if (x.is_none()) return "NaT";
      return {buf, dtfmt::default_to(x, buf)};
    });
  }
  const dtfmt::Pattern pat = dtfmt::compile(*fmt);
  std::string scratch(pat.max_len, '\0');
  return map_keep_layout<std::string>(src, [&](const OptDateTime& x) -> std::string_view {
    if (x.is_none()) return "NaT";
    if (!pat.valid) dtfmt::format(pat, x, scratch);  // raises the pattern's error
    return {scratch.data(), dtfmt::format_to(pat, x, scratch.data())};
  });
}

NdArray<OptDateTime> strptime_array(const NdView<const std::string>& src, std::string_view fmt) {
  dtfmt::Pattern pat = dtfmt::compile(fmt);
  return map_keep_layout<OptDateTime>(src, [&](const std::string& s) { return dtfmt::parse(pat, s); });
}

}  // namespace vornix
