#pragma once
// printf-style formatting into a string, for the on-demand scanner's texts
// (exception texts, report comments and cells). Any length; an empty result
// for a format error.
#include <cstdarg>
#include <string>

namespace velmoran::ods {

__attribute__((format(printf, 1, 0))) std::string FormatV(const char* format, va_list args);
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...);

}  // namespace velmoran::ods
