// Captures every log line that reaches the root category, so tests can
// assert on the exact texts. Installed once by the test main; each test
// starts with an empty capture.
#pragma once

#include <log4cpp/Priority.hh>

#include <mutex>
#include <string>
#include <vector>

namespace nyx_test {

struct log_line {
  log4cpp::Priority::Value priority;
  std::string category;
  std::string message;
};

class log_capture {
 public:
  static log_capture& instance();

  void clear();
  std::vector<log_line> lines() const;
  // Lines with exactly this message (any category / priority).
  size_t count(const std::string& message) const;
  bool contains(const std::string& message) const { return count(message) > 0; }
  // Lines whose message contains this text.
  size_t count_containing(const std::string& fragment) const;
  // Lines of a category, in order.
  std::vector<log_line> of_category(const std::string& category) const;
  std::string dump() const;  // for failure messages

  void add(log_line line);

 private:
  mutable std::mutex m_;
  std::vector<log_line> lines_;
};

// Installs the capture appender on the root category with priority DEBUG
// (idempotent). Called by the test main.
void install_log_capture();
// Sets the root priority (DEBUG by default in tests).
void set_root_priority(log4cpp::Priority::Value p);

}  // namespace nyx_test
