// One environment variable set (or unset) for the life of a test object.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace velmoran::testing {

// Sets (or, given nothing, unsets) one environment variable for the life of
// the object and puts the old state back afterwards. The environment is the
// whole process's: use it only while no other thread of the test reads it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velmoran::testing
