/*
 * Logs one error and reads it back, formatted, from the shared capture.
 */
#include <gtest/gtest.h>

#include "core/nyx_log.h"
#include "support/log_capture.h"

TEST(LogCapture, RecordsExactMessageAndCategory) {
  NYX_LOG_CATEGORY(log, "smoke()");
  log.error("value %d", 42);
  auto lines = nyx_test::log_capture::instance().of_category("smoke()");
  // Must end the test on failure, because lines[0] below needs an element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "value 42");
  EXPECT_EQ(lines[0].priority, log4cpp::Priority::ERROR);
}
