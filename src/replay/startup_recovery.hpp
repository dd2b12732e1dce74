// The start-up recovery of the library after the previous run: under the
// library lock, before anything else touches the library, what its killed
// writers left under their staging names goes
// (`remove_library_staging_leftovers`), and every attempt journal still
// present is settled once:
//
//   - staged journal files ("*.storing") are removed;
//   - journals that do not read or validate are removed as invalid;
//   - the others, oldest `createdUtcMs` first (equal times by identity),
//     are classified: an attempt that ended in a playable record or in its
//     receipt only loses its journal; any other gets the receipt "Brindlex
//     closed before this attempt could finish...", after its half-written
//     record file (if any) was moved aside as
//     "{id}.json.interrupted-{32 hex digits}" for diagnosis.
//
// A journal whose move, receipt or completion fails stays for the next start
// ("deferred"). The run logs one line of counts under `brindlex_lib` (only
// when something was done) and one warning for deferred attempts; single
// failures are only counted. Nothing reaches a page and nothing stops the
// start-up.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/clock.hpp"

namespace brindlex::replay {

enum class InterruptedAttempt {
    AlreadyPlayable,    // its record loads, names it and is valid
    AlreadyIncomplete,  // its receipt reads and names it
    NeedsReceipt,
};

// Never fails: every read or parse error leads to the next outcome.
InterruptedAttempt classify_interrupted_attempt(const std::filesystem::path& recordings, std::string_view id);

// The whole recovery (`clock` dates the receipts it writes).
void recover_interrupted_attempts(const std::filesystem::path& recordings, Clock& clock = system_clock());

}  // namespace brindlex::replay
