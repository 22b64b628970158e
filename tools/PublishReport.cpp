/*
 * Turns a publish run's outcome into text: a progress line rewritten in place on the standard
 * error, a summary on the standard output, and warnings and notes on the standard error. A dry
 * run's summary names every planned action, one verb per line, then the counts; a real run's gives
 * counts, sizes, time and what was removed or discarded, and the delta totals only when the
 * options could make deltas. The helpers build the shared pieces: comma-joined names, the outputs
 * clause and sizes in decimal kilobytes or megabytes.
 */
#include "PublishReport.h"

#include <cstdio>
#include <vector>

namespace kestrune {
namespace {

void PrintPlan(const PublishSummary& s) {
  // Names are grouped by action rather than by file, so one file's pack and delta lines may be far
  // apart.
  for (const std::string& name : s.packedNames) std::printf("pack %s\n", name.c_str());
  for (const std::string& name : s.preloadedNames) {
    std::printf("take %s from the pre-load\n", name.c_str());
  }
  for (const std::string& name : s.unchangedNames) std::printf("keep %s\n", name.c_str());
  for (const std::string& name : s.droppedNames) std::printf("drop %s\n", name.c_str());
  for (const std::string& name : s.deltaNames) std::printf("delta %s\n", name.c_str());
  for (const std::string& name : s.stepNames) std::printf("step %s\n", name.c_str());
  // Whether each is kept shows only once it is made: said, so that the real run's discarding it
  // is no surprise.
  for (const std::string& name : s.deltasToTry) {
    std::printf("try delta %s (listed only if it comes out below half of its .lzma)\n",
                name.c_str());
  }
}

// What a real run removed and made in vain, named.
void PrintRemoved(const PublishSummary& s) {
  for (const std::string& name : s.droppedNames) std::printf("dropped %s\n", name.c_str());
  for (const std::string& name : s.discardedDeltas) {
    std::printf("discarded delta %s\n", name.c_str());
  }
}

std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  // The separator goes only between names; an empty vector gives an empty string.
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// The outputs and how each fared, then the signatures.
std::string Outputs(const PublishOptions& options, const PublishSummary& s) {
  std::string outputs;
  for (const auto& output : s.outputs) {
    // A written output reads "to write" in a dry run and "written" otherwise; one not written is
    // "unchanged" in both.
    outputs += (outputs.empty() ? "" : ", ") + output.name +
               (output.written ? (options.dryRun ? " to write" : " written") : " unchanged");
  }
  // The signing clause appears only when some signature was made or is due.
  if (!s.signatures.empty()) {
    outputs += std::string(options.dryRun ? "; to sign" : "; signed") + " with serial " +
               std::to_string(s.serial) + ": " + Joined(s.signatures);
  }
  return outputs;
}

// "512.0 KB" under 1 MB, else "3.2 MB".
std::string Size(std::uint64_t bytes) {
  char text[32];
  const double b = static_cast<double>(bytes);
  // The limit is decimal: 999999 bytes gives "1000.0 KB", since 999.999 rounds up, and 1500000
  // gives "1.5 MB".
  if (bytes < 1000000) {
    std::snprintf(text, sizeof text, "%.1f KB", b / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
  }
  return text;
}

}  // namespace

void PrintProgress(const PublishProgress& p) {
  // With no time elapsed the rate is 0 rather than a division by zero; it is then cut to whole
  // bytes for Size.
  const double rate = p.seconds > 0 ? static_cast<double>(p.bytesDone) / p.seconds : 0;
  // The carriage return starts the line again and the trailing spaces cover the tail of a longer
  // earlier line; no newline is written, so each call overwrites the last.
  std::fprintf(stderr, "\r%zu/%zu files, %s of %s, %s/s   ", p.filesDone, p.filesTotal,
               Size(p.bytesDone).c_str(), Size(p.bytesTotal).c_str(),
               Size(static_cast<std::uint64_t>(rate)).c_str());
  std::fflush(stderr);
}

void PrintSummary(const PublishOptions& options, const PublishSummary& s) {
  const std::string outputs = Outputs(options, s);
  if (options.dryRun) {
    PrintPlan(s);
    // The dry run returns after its counts, so PrintRemoved and the pre-load and delta totals
    // never show for it.
    std::printf(
        "dry run, nothing written: %zu files: %zu to pack (%s), %zu unchanged, %zu to drop; %s\n",
        s.files, s.packed, Size(s.bytesIn).c_str(), s.unchanged, s.dropped, outputs.c_str());
    return;
  }
  std::printf("%zu files: %zu packed (%s into %s), %zu unchanged, %zu dropped; %s; %.1f s\n",
              s.files, s.packed, Size(s.bytesIn).c_str(), Size(s.bytesOut).c_str(), s.unchanged,
              s.dropped, outputs.c_str(), s.seconds);
  PrintRemoved(s);
  // Shown only when the pre-load supplied at least one file or delta.
  if (!s.preloadedNames.empty() || s.deltasPreloaded > 0) {
    std::printf("taken from the pre-load, not packed or made again: %zu files, %zu deltas\n",
                s.preloadedNames.size(), s.deltasPreloaded);
  }
  // The delta line appears only when some option could make or take deltas: deltaFrom,
  // deltaReleases or preload.
  if (!options.deltaFrom.empty() || options.deltaReleases > 0 || options.preload) {
    std::printf("%zu deltas listed, %zu written (%s), %zu discarded", s.deltaNames.size(),
                s.deltasWritten, Size(s.deltaBytes).c_str(), s.discardedDeltas.size());
    // Steps exist only with deltaReleases, so their count is added only then.
    if (options.deltaReleases > 0) std::printf("; %zu steps listed", s.stepNames.size());
    std::printf("\n");
  }
}

void PrintWarnings(const PublishOptions& options, const PublishSummary& s) {
  for (const std::string& warning : s.warnings) {
    std::fprintf(stderr, "kestrune-publish: warning: %s\n", warning.c_str());
  }
  for (const std::string& note : s.notes) {
    std::fprintf(stderr, "kestrune-publish: note: %s\n", note.c_str());
  }
  // Each warning below is printed only when its list or name is non-empty.
  if (!s.staleSignatures.empty()) {
    std::fprintf(stderr,
                 "kestrune-publish: warning: signatures that no longer match the files this run "
                 "changed: %s; a launcher built with a public key refuses these files until "
                 "you publish with --sign\n",
                 Joined(s.staleSignatures).c_str());
  }
  if (!s.unsignedFiles.empty()) {
    std::fprintf(stderr,
                 "kestrune-publish: warning: left as they are, without a signature of this "
                 "key: %s (in %s); a launcher built with the key refuses them until they are "
                 "published again with --sign\n",
                 Joined(s.unsignedFiles).c_str(), options.outDir.c_str());
  }
  if (!s.missingList.empty()) {
    std::fprintf(stderr,
                 "kestrune-publish: warning: Settings.xml names %s, which %s does not hold; "
                 "the launcher cannot use the patch set until it is published too\n",
                 s.missingList.c_str(), options.outDir.c_str());
  }
}

}  // namespace kestrune
