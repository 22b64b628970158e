/*
 * Reads "time status" lines from an nginx access log, sorts them by time, and derives the totals,
 * the span, the mean rate, the busiest one-second window and per-second counts of all and of
 * refused (503) requests; Profile prints one of those per-second counts.
 */
#include "RequestTimeline.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kestrune::bench {

// Numbers joined by single spaces; empty when there were no requests.
std::string RequestTimeline::Profile(bool refused) const {
  std::string text;
  for (const std::size_t n : refused ? refusedPerSecond : perSecond) {
    if (!text.empty()) text += ' ';
    text += std::to_string(n);
  }
  return text;
}

RequestTimeline ReadTimeline(const std::filesystem::path& accessLog) {
  RequestTimeline timeline;
  std::vector<std::pair<double, bool>> requests;  // time, refused
  std::ifstream in(accessLog);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double at = 0;
    int status = 0;
    // Lines that do not begin with a number and an integer are skipped and not counted.
    if (!(fields >> at >> status)) continue;
    requests.emplace_back(at, status == 503);
    timeline.refused += status == 503 ? 1 : 0;
  }
  timeline.requests = requests.size();
  // With no requests, every other field keeps its zero or empty default.
  if (requests.empty()) return timeline;
  // nginx logs a request as it ends: the lines are nearly, not exactly, in order.
  std::sort(requests.begin(), requests.end());
  std::vector<double> times;
  for (const auto& request : requests) times.push_back(request.first);
  const double first = times.front();
  timeline.span = times.back() - first;
  // With a span of 0 (one request, or all at once), the rate is the count itself.
  timeline.meanRate =
      timeline.span > 0 ? static_cast<double>(times.size()) / timeline.span : times.size();
  // The window is [t, t+1) and `end` only moves forward, so the scan is linear. Times 0, 0.5 and
  // 1.0 give a peak of 2 at 0. Strict > keeps the earliest of equal windows.
  for (std::size_t begin = 0, end = 0; begin < times.size(); ++begin) {
    while (end < times.size() && times[end] < times[begin] + 1.0) ++end;
    if (end - begin > timeline.peak) {
      timeline.peak = end - begin;
      timeline.peakAt = times[begin] - first;
    }
  }
  // Truncated span plus one bucket, so the last request fits: a span of 2.7 gives buckets 0 to 2.
  timeline.perSecond.assign(static_cast<std::size_t>(timeline.span) + 1, 0);
  timeline.refusedPerSecond.assign(timeline.perSecond.size(), 0);
  for (const auto& [at, refused] : requests) {
    const auto second = static_cast<std::size_t>(at - first);
    ++timeline.perSecond[second];
    timeline.refusedPerSecond[second] += refused ? 1 : 0;
  }
  return timeline;
}

}  // namespace kestrune::bench
