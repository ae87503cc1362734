// Per-function log categories. Every function that logs fetches its own
// category once, in a function-local static (thread-safe initialisation),
// named after itself: "nyxCalcMM()", "job_manager::end_job()".
#pragma once

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#define NYX_LOG_CATEGORY(var, name) static log4cpp::Category& var = log4cpp::Category::getInstance(name)
