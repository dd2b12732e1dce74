// The two page commands of sharing a finding, for the replay window only:
// `prepare_share_finding` answers the preview of a checked proof kept for
// copying, `copy_share_finding_image` puts the picture the page drew from
// it on the clipboard once the proof, built again from disk, is found
// unchanged.
//
// Each command reads its request first (a request it cannot read is the
// bridge's argument error), then refuses other windows ("Share Proof is
// available only in Vedir Oduriv."), then runs its checks; every
// refusal reaches the page as one sentence. The clipboard is written after
// every lock is released.
#pragma once

#include <string_view>

#include "coach/share_proof.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "state/commands.hpp"

namespace brindlex::coach {

// Succeeds for the window "replay" only; else "Share Proof is available only
// in Vedir Oduriv.".
Status require_replay_window_for_share_proof(std::string_view window);

app::CommandResult prepare_share_finding_command(app::CommandContext& ctx, PreparedShareProofs& proofs,
                                                 const Clock& clock);
app::CommandResult copy_share_finding_image_command(app::CommandContext& ctx, PreparedShareProofs& proofs,
                                                    const Clock& clock);

// Puts both handlers into the command table, over the library in
// `platform::recordings_dir()`; a proof's age is measured on `clock`'s
// monotonic time.
void register_share_commands(app::CommandTable& table, const Clock& clock = system_clock(),
                             PreparedShareProofs& proofs = prepared_share_proofs());

}  // namespace brindlex::coach
