// Work measured in a forked child: its wall time and the child's own peak
// RSS, so one benchmark's readers do not inherit each other's high-water mark.
#pragma once
#include <functional>
#include <string>

namespace bench_support {

struct Run {
  double seconds = 0;
  long peak_rss_kb = 0;
};

Run in_child(const std::function<void()>& work);
// A shell command (a standard tool on the same data) the same way.
Run shell(const std::string& command);

}  // namespace bench_support
