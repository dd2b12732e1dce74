/*
 * Answers the replay window's two commands for a share proof: preparing its preview and copying
 * its image to the clipboard. Each parses its request, checks the calling window and only then
 * runs its task; both tasks work on the same `PreparedShareProofs` and clock.
 */
#include "coach/share_commands.hpp"

#include "coach/command_support.hpp"
#include "platform/paths.hpp"

namespace brindlex::coach {

Status require_replay_window_for_share_proof(std::string_view window) {
    if (window != "replay") return fail("Share Proof is available only in Vedir Oduriv.");
    return ok();
}

app::CommandResult prepare_share_finding_command(app::CommandContext& ctx, PreparedShareProofs& proofs,
                                                 const Clock& clock) {
    BRX_TRY_ASSIGN(const PrepareShareFindingRequest request, read_request<PrepareShareFindingRequest>(ctx));
    // Checked before the task, so a call from another window never touches the recordings or the
    // prepared proofs.
    if (auto allowed = require_replay_window_for_share_proof(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    return run_command_body(ctx, "Could not prepare this Share Proof.", [&] {
        return answer_from(prepare_share_task(platform::recordings_dir(), request, proofs, clock),
                           share_proof_preview_json);
    });
}

app::CommandResult copy_share_finding_image_command(app::CommandContext& ctx, PreparedShareProofs& proofs,
                                                    const Clock& clock) {
    BRX_TRY_ASSIGN(const CopyShareFindingImageRequest request, read_request<CopyShareFindingImageRequest>(ctx));
    if (auto allowed = require_replay_window_for_share_proof(ctx.window()); !allowed) {
        return app::command_error(allowed.error());
    }
    // Carries the image out of the body, whose own answer is only null. A failed body returns from
    // the command at `BRX_TRY`, so `checked` is always filled when it is dereferenced below.
    std::optional<ShareImage> checked;
    BRX_TRY(run_command_body(ctx, "Could not validate this Share Proof image.", [&]() -> app::CommandResult {
        auto image = copy_share_image_task(platform::recordings_dir(), request, proofs, clock);
        if (!image) return app::command_error(image.error());
        checked = std::move(image).value();
        return Json(nullptr);
    }));
    // No lock is held here: the clipboard waits for the main thread. The
    // segment file stays open until the image is on the clipboard.
    const auto& shell = ctx.app();
    // A context without an app shell gives the same error as a refused clipboard write.
    if (!shell || !shell->write_clipboard_image(checked->image)) {
        return app::command_error("Could not copy the proof image to the clipboard.");
    }
    return Json(nullptr);
}

// The handlers keep references, so `clock` and `proofs` must outlive the table's use of them.
void register_share_commands(app::CommandTable& table, const Clock& clock, PreparedShareProofs& proofs) {
    table.set_handler("prepare_share_finding", [&clock, &proofs](app::CommandContext& ctx) {
        return prepare_share_finding_command(ctx, proofs, clock);
    });
    table.set_handler("copy_share_finding_image", [&clock, &proofs](app::CommandContext& ctx) {
        return copy_share_finding_image_command(ctx, proofs, clock);
    });
}

}  // namespace brindlex::coach
