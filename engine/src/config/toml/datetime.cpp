/*
 * Works out which kind of TOML date-time a value is from the parts it holds, and writes it back as
 * text in the same date, time and offset layout.
 */
#include "velmoran/config/toml/datetime.h"

#include <cstdio>
#include <cstdlib>

namespace velmoran::toml {

Datetime::Kind Datetime::kind() const {
  // With no date the value counts as a local time even if an offset is set, because the date is
  // checked first.
  if (!date) return Kind::LocalTime;
  if (!time) return Kind::LocalDate;
  return offset ? Kind::OffsetDateTime : Kind::LocalDateTime;
}

std::string Datetime::to_string() const {
  std::string out;
  char buffer[40];
  if (date) {
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", unsigned{date->year},
                  unsigned{date->month}, unsigned{date->day});
    out += buffer;
  }
  if (time) {
    if (date) out += 'T';
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", unsigned{time->hour},
                  unsigned{time->minute}, unsigned{time->second});
    out += buffer;
    if (time->fraction_digits > 0) {
      // The nanoseconds are padded to nine digits and then cut to fraction_digits, so 5000000 ns
      // with 3 digits prints `.005`. Anything past nine digits is capped at nine.
      std::snprintf(buffer, sizeof buffer, "%09u", static_cast<unsigned>(time->nanosecond));
      const unsigned digits = time->fraction_digits > 9 ? 9u : time->fraction_digits;
      out += '.';
      out.append(buffer, digits);
    }
  }
  if (offset) {
    if (offset->is_utc_letter) {
      out += 'Z';
    } else {
      // Hours and minutes come from the magnitude and the sign is written separately, so -330
      // minutes prints `-05:30`.
      const int minutes = std::abs(int{offset->minutes});
      std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset->minutes < 0 ? '-' : '+',
                    minutes / 60, minutes % 60);
      out += buffer;
    }
  }
  return out;
}

}  // namespace velmoran::toml
