// Text helpers shared by the job banner and the status table.
#pragma once

#include <string>

namespace job_manager_text {

// printf into a string of whatever length the arguments need.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "dp->sp" for 1, "dp" for 2, "sp" for every other mode.
const char* precision_label(int precision_mode);

// &, <, > and " as character entities.
std::string html_escape(const std::string& text);

}  // namespace job_manager_text
