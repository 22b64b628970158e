#pragma once
// What kestrune-publish prints of a run: its progress on a terminal, the summary and the
// warnings.

#include <cstdint>
#include <string>

#include "Publisher.h"

namespace kestrune {

// Rewrites the progress line on the standard error.
void PrintProgress(const PublishProgress& progress);

// The standard output's summary: a dry run's plan and counts, or what a run wrote.
void PrintSummary(const PublishOptions& options, const PublishSummary& summary);

// What the run leaves a launcher refusing or unable to use, then the notes, on the standard
// error.
void PrintWarnings(const PublishOptions& options, const PublishSummary& summary);

}  // namespace kestrune
