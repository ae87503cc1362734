/*
 * Keeps the events that reach the log4cpp root category in one list in memory, which tests search
 * by exact text, by fragment or by category. install_log_capture puts an appender on the root that
 * hands each event to the single log_capture instance. Writers and readers share that list under
 * one mutex, so threads may log while a test looks at it.
 */
#include "support/log_capture.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/LoggingEvent.hh>

#include <sstream>

namespace nyx_test {

namespace {

class capture_appender : public log4cpp::AppenderSkeleton {
 public:
  capture_appender() : log4cpp::AppenderSkeleton("nyx_test_capture") {}
  void close() override {}
  // The raw message is stored rather than formatted text, so no layout is needed and setLayout
  // ignores the one it gets.
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& ev) override {
    log_capture::instance().add({static_cast<log4cpp::Priority::Value>(ev.priority), ev.categoryName, ev.message});
  }
};

}  // namespace

log_capture& log_capture::instance() {
  static log_capture c;
  return c;
}

void log_capture::clear() {
  std::lock_guard<std::mutex> g(m_);
  lines_.clear();
}

std::vector<log_line> log_capture::lines() const {
  std::lock_guard<std::mutex> g(m_);
  // The copy is made while the lock is held, so the caller can walk it while other threads go on
  // logging.
  return lines_;
}

size_t log_capture::count(const std::string& message) const {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  for (const auto& l : lines_) n += (l.message == message);
  return n;
}

size_t log_capture::count_containing(const std::string& fragment) const {
  std::lock_guard<std::mutex> g(m_);
  size_t n = 0;
  for (const auto& l : lines_) n += (l.message.find(fragment) != std::string::npos);
  return n;
}

std::vector<log_line> log_capture::of_category(const std::string& category) const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<log_line> out;
  for (const auto& l : lines_)
    if (l.category == category) out.push_back(l);
  return out;
}

std::string log_capture::dump() const {
  // m_ is not recursive: a method holding it must not call another one that locks.
  std::lock_guard<std::mutex> g(m_);
  std::ostringstream os;
  for (const auto& l : lines_)
    os << log4cpp::Priority::getPriorityName(l.priority) << " [" << l.category << "] " << l.message << "\n";
  return os.str();
}

void log_capture::add(log_line line) {
  std::lock_guard<std::mutex> g(m_);
  lines_.push_back(std::move(line));
}

void install_log_capture() {
  static std::once_flag once;
  std::call_once(once, [] {
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.setAdditivity(false);
    root.removeAllAppenders();
    // The root category takes ownership of an appender passed by pointer, so nothing here deletes
    // it.
    root.addAppender(new capture_appender());
    root.setPriority(log4cpp::Priority::DEBUG);
  });
}

void set_root_priority(log4cpp::Priority::Value p) { log4cpp::Category::getRoot().setPriority(p); }

}  // namespace nyx_test
