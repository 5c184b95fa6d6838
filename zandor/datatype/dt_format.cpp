#include "dt_format.hpp"

#include <cstdio>

#include "zandor/base/error.hpp"
#include "zandor/base/int_parse.hpp"
#include "civil.hpp"

namespace vornix::dtfmt {

namespace {

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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

Parts split(const OptDateTime& dt) {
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
  p.yday = static_cast<int>(p.days - civil::days_from_civil(p.year, 1, 1)) + 1;
  p.wday = static_cast<int>(civil::floor_mod(p.days + 3, 7));  // 1970-01-01 was a Thursday
  return p;
}

void put_num(std::string& out, long long v, int width, char fill = '0') {
  char buf[32];
  int n = fill == '0' ? std::snprintf(buf, sizeof buf, "%0*lld", width, v) : std::snprintf(buf, sizeof buf, "%*lld", width, v);
  out.append(buf, static_cast<size_t>(n));
}

void put_year(std::string& out, int64_t y) {
  char buf[32];
  int n = (y >= 0 && y <= 9999) ? std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y))
                                : std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  out.append(buf, static_cast<size_t>(n));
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
      if (p.valid) p.bad = std::string("%") + d;
      p.valid = false;
    }
  }
  return p;
}

void format(const Pattern& pat, const OptDateTime& dt, std::string& out) {
  if (!pat.valid)
    throw StrError("a formatting routine returned an error unexpectedly: unsupported directive " + escaped(pat.bad) +
                   "; the directives: %Y %y %m %d %e %H %I %p %M %S %f %3f %6f %9f %j %b %h %B %a %A %s %F %T %D %R "
                   "%%");
  Parts p = split(dt);
  for (const Item& it : pat.items) {
    if (it.kind != Item::Field) {
      out += it.c;
      continue;
    }
    switch (it.c) {
      case 'Y': put_year(out, p.year); break;
      case 'y': put_num(out, civil::floor_mod(p.year, 100), 2); break;
      case 'm': put_num(out, p.month, 2); break;
      case 'd': put_num(out, p.day, 2); break;
      case 'e': put_num(out, p.day, 2, ' '); break;
      case 'H': put_num(out, p.hour, 2); break;
      case 'I': put_num(out, (p.hour + 11) % 12 + 1, 2); break;
      case 'M': put_num(out, p.minute, 2); break;
      case 'S': put_num(out, p.second, 2); break;
      case 'f':
        if (it.width == 3)
          put_num(out, p.nanos / 1'000'000, 3);
        else if (it.width == 9)
          put_num(out, p.nanos, 9);
        else
          put_num(out, p.nanos / 1000, 6);
        break;
      case 'p': out += p.hour < 12 ? "AM" : "PM"; break;
      case 'j': put_num(out, p.yday, 3); break;
      case 'b': case 'h': out.append(kMonthNames[p.month - 1], 3); break;
      case 'B': out += kMonthNames[p.month - 1]; break;
      case 'a': out.append(kDayNames[p.wday], 3); break;
      case 'A': out += kDayNames[p.wday]; break;
      case 's': put_num(out, dt.secs, 1); break;
      case '%': out += '%'; break;
    }
  }
}

namespace {

// Reader over the text being parsed.
struct Reader {
  std::string_view s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  void skip_space() {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  // Reads min..max digits; nullopt when fewer than min.
  std::optional<int64_t> digits(size_t min, size_t max) {
    size_t start = i;
    while (i < s.size() && i - start < max && is_ascii_digit(s[i])) ++i;
    if (i - start < min) return std::nullopt;
    return parse_int<int64_t>(s.substr(start, i - start)).value;  // at most 15 digits: always fits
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

struct Fields {
  std::optional<int64_t> year, timestamp;
  std::optional<int> month, day, yday, wday, hour24, hour12, minute, second;
  std::optional<bool> pm;
  int32_t nanos = 0;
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
        if (!v) return false;
        f.year = neg ? -*v : *v;
      } else {
        auto v = r.digits(1, 4);
        if (!v) return false;
        f.year = *v;
      }
      return true;
    }
    case 'y': {
      auto v = num(1, 2);
      if (!v) return false;
      f.year = *v < 69 ? 2000 + *v : 1900 + *v;  // the POSIX / Python pivot
      return true;
    }
    case 'm': { auto v = num(1, 2); if (!v) return false; f.month = static_cast<int>(*v); return true; }
    case 'd': case 'e': { auto v = num(1, 2); if (!v) return false; f.day = static_cast<int>(*v); return true; }
    case 'H': { auto v = num(1, 2); if (!v) return false; f.hour24 = static_cast<int>(*v); return true; }
    case 'I': { auto v = num(1, 2); if (!v) return false; f.hour12 = static_cast<int>(*v); return true; }
    case 'M': { auto v = num(1, 2); if (!v) return false; f.minute = static_cast<int>(*v); return true; }
    case 'S': { auto v = num(1, 2); if (!v) return false; f.second = static_cast<int>(*v); return true; }
    case 'j': { auto v = num(1, 3); if (!v) return false; f.yday = static_cast<int>(*v); return true; }
    case 'f': {
      // A fraction of a second: ".5" is half a second.
      size_t start = r.i;
      auto v = r.digits(1, 9);
      if (!v) return false;
      int64_t ns = *v;
      for (size_t k = r.i - start; k < 9; ++k) ns *= 10;
      f.nanos = static_cast<int32_t>(ns);
      return true;
    }
    case 'p': {
      if (r.s.size() - r.i < 2) return false;
      char a = ascii_lower(r.s[r.i]), b = ascii_lower(r.s[r.i + 1]);
      if (b != 'm' || (a != 'a' && a != 'p')) return false;
      f.pm = a == 'p';
      r.i += 2;
      return true;
    }
    case 'b': case 'h': case 'B': {
      auto k = r.name(kMonthNames, 12);
      if (!k) return false;
      f.month = *k + 1;
      return true;
    }
    case 'a': case 'A': {
      auto k = r.name(kDayNames, 7);
      if (!k) return false;
      f.wday = *k;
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
      if (!v) return false;
      f.timestamp = neg ? -*v : *v;
      return true;
    }
    case '%':
      if (r.at_end() || r.s[r.i] != '%') return false;
      ++r.i;
      return true;
  }
  return false;
}

OptDateTime assemble(const Fields& f) {
  // time of day
  int hour = 0;
  if (f.hour12) {
    if (*f.hour12 < 1 || *f.hour12 > 12) return OptDateTime::none();
    hour = *f.hour12 % 12 + (f.pm.value_or(false) ? 12 : 0);
    if (f.hour24 && *f.hour24 != hour) return OptDateTime::none();
  } else if (f.hour24) {
    hour = *f.hour24;
  }
  int minute = f.minute.value_or(0), second = f.second.value_or(0);
  if (hour > 23 || minute > 59 || second > 59) return OptDateTime::none();
  // A timestamp fixes the instant; other fields must agree with it.
  if (f.timestamp) {
    OptDateTime t = DateTime::from_secs(*f.timestamp, f.nanos);
    if (t.is_none()) return t;
    Parts p = split(t);
    bool ok = (!f.year || *f.year == p.year) && (!f.month || *f.month == static_cast<int>(p.month)) &&
              (!f.day || *f.day == static_cast<int>(p.day)) && (!f.yday || *f.yday == p.yday) &&
              (!f.wday || *f.wday == p.wday) && (!(f.hour12 || f.hour24) || hour == p.hour) &&
              (!f.minute || minute == p.minute) && (!f.second || second == p.second);
    return ok ? t : OptDateTime::none();
  }
  // date
  if (!f.year || *f.year < civil::kMinYear || *f.year > civil::kMaxYear) return OptDateTime::none();
  int64_t days;
  if (f.month && f.day) {
    if (*f.month < 1 || *f.month > 12 || *f.day < 1 ||
        *f.day > static_cast<int>(civil::days_in_month(*f.year, static_cast<unsigned>(*f.month))))
      return OptDateTime::none();
    days = civil::days_from_civil(*f.year, static_cast<unsigned>(*f.month), static_cast<unsigned>(*f.day));
    if (f.yday && days - civil::days_from_civil(*f.year, 1, 1) + 1 != *f.yday) return OptDateTime::none();
  } else if (f.yday && !f.month && !f.day) {
    if (*f.yday < 1 || *f.yday > (civil::is_leap(*f.year) ? 366 : 365)) return OptDateTime::none();
    days = civil::days_from_civil(*f.year, 1, 1) + *f.yday - 1;
  } else {
    return OptDateTime::none();
  }
  if (f.wday && civil::floor_mod(days + 3, 7) != *f.wday) return OptDateTime::none();
  return DateTime::from_days(days, hour * 3600 + minute * 60 + second, f.nanos);
}

}  // namespace

OptDateTime parse(const Pattern& pat, std::string_view text) {
  if (!pat.valid) return OptDateTime::none();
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

std::string default_text(const OptDateTime& dt) {
  if (dt.is_none()) return "NaT";
  std::string out;
  Parts p = split(dt);
  put_year(out, p.year);
  out += '-';
  put_num(out, p.month, 2);
  out += '-';
  put_num(out, p.day, 2);
  out += ' ';
  put_num(out, p.hour, 2);
  out += ':';
  put_num(out, p.minute, 2);
  out += ':';
  put_num(out, p.second, 2);
  if (p.nanos != 0) {
    out += '.';
    if (p.nanos % 1'000'000 == 0)
      put_num(out, p.nanos / 1'000'000, 3);
    else if (p.nanos % 1000 == 0)
      put_num(out, p.nanos / 1000, 6);
    else
      put_num(out, p.nanos, 9);
  }
  return out;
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
  std::optional<dtfmt::Pattern> pat;
  if (fmt) pat = dtfmt::compile(*fmt);
  return map_keep_layout<std::string>(src, [&](const OptDateTime& x) -> std::string {
    if (x.is_none()) return "NaT";
    if (!pat) return dtfmt::default_text(x);
    std::string out;
    dtfmt::format(*pat, x, out);
    return out;
  });
}

NdArray<OptDateTime> strptime_array(const NdView<const std::string>& src, std::string_view fmt) {
  dtfmt::Pattern pat = dtfmt::compile(fmt);
  return map_keep_layout<OptDateTime>(src, [&](const std::string& s) { return dtfmt::parse(pat, s); });
}

}  // namespace vornix
