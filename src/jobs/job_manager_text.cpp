/*
 * Formats printf-style text, names precision modes and escapes markup for text that goes into the
 * log banner and the status page, keeping no state between calls.
 */
#include "jobs/job_manager_text.h"

#include <cstdarg>
#include <cstdio>

namespace job_manager_text {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra place for the terminator, cut off again below.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

const char* precision_label(int precision_mode) {
  switch (precision_mode) {
    case 1:
      return "dp->sp";
    case 2:
      return "dp";
    default:
      return "sp";
  }
}

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace job_manager_text
