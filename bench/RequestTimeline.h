#pragma once
// The requests a server saw over time, from an nginx access log whose lines begin with
// "$msec $status": how many, how many were turned away, and how evenly they came.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::bench {

struct RequestTimeline {
  std::size_t requests = 0;
  std::size_t refused = 0;  // 503 answers
  double span = 0;          // seconds from the first request to the last
  double meanRate = 0;      // requests / span
  std::size_t peak = 0;     // most requests in any one-second window
  double peakAt = 0;        // where that window starts, in seconds after the first request
  std::vector<std::size_t> perSecond;         // requests in each whole second after the first
  std::vector<std::size_t> refusedPerSecond;  // the 503s among them

  double PeakToMean() const { return meanRate > 0 ? static_cast<double>(peak) / meanRate : 0; }
  // "a b c ..." of perSecond, or of refusedPerSecond.
  std::string Profile(bool refused = false) const;
};

// The one-second windows slide over the timestamps: one starts at each request.
RequestTimeline ReadTimeline(const std::filesystem::path& accessLog);

}  // namespace kestrune::bench
