// SPDX-License-Identifier: MIT
// The English day and month abbreviations of HTTP dates and log times, shared
// by the library's date routines; not part of its interface.
#ifndef SUPPORT_CALENDAR_NAMES_H
#define SUPPORT_CALENDAR_NAMES_H

namespace support_internal {

// Indexed as struct tm counts: tm_wday from Sunday, tm_mon from January.
inline constexpr const char *DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char *MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace support_internal

#endif
