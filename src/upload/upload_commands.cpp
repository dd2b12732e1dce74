/*
 * Carries out the page's upload commands: a handler reads its arguments, if it has any, locks the
 * shared uploader, calls it and turns the answer into JSON or a command error. The two that start
 * an upload first pass the path through check_upload_source. The waiting one also needs an access
 * token and sets up a progress queue, whose relay task emits the records while the upload runs.
 * The uploader stays locked through the call.
 */
#include "upload/upload_commands.hpp"

#include <sys/stat.h>

#include "api/auth.hpp"
#include "core/combat_log_name.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "upload/file_uploader.hpp"

namespace brindlex::upload {
namespace {

constexpr std::string_view kCommandTarget = "brindlex_lib";

// The sharing of one upload_and_wait call: its arguments, else the settings.
struct Sharing {
    std::vector<std::string> guild_ids;
    std::string visibility;
};

// Each argument falls back to the settings on its own. An empty guild list counts as given: []
// shares with no guild even when the settings name three, while an absent list takes those three.
Sharing sharing_for(app::AppState& state, std::optional<std::vector<std::string>> guild_ids,
                    std::optional<std::string> visibility) {
    Sharing out;
    auto store = state.settings_store->lock();
    out.guild_ids = guild_ids ? std::move(*guild_ids) : store->settings.shared_guild_ids;
    out.visibility = visibility ? std::move(*visibility) : std::string(app::to_string(store->settings.upload_privacy));
    return out;
}

}  // namespace

Status check_upload_source(const std::string& path, const platform::ChosenPaths& chosen) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link shows up as a link and the next test
    // refuses it, whatever it points to.
    if (::lstat(path.c_str(), &st) != 0) return failf("File not found: {}", path);
    if (!S_ISREG(st.st_mode)) {
        return failf("Cannot upload {}: only a regular file can be uploaded, not a folder, a device or a link.",
                     path);
    }
    // Either ground is enough. The name test looks only at the last component of the path, while
    // the chosen paths are asked for the whole path, so a picked file may have any name.
    if (is_combat_log_name(path_to_utf8_lossy(std::filesystem::path(path).filename())) || chosen.contains(path)) {
        return ok();
    }
    return failf(
        "Cannot upload {}: only a combat log (a file named WoWCombatLog….txt) or a file you picked or dropped "
        "can be uploaded.",
        path);
}

app::CommandResult upload_file_command(app::CommandContext& ctx) {
    auto path = ctx.arg<std::string>("filePath");
    if (!path) return unexpected(std::move(path).error());
    auto is_public = ctx.arg<bool>("isPublic");
    if (!is_public) return unexpected(std::move(is_public).error());
    BRX_INFO(kCommandTarget, "Upload request: {}", *path);
    // Checked before the uploader is locked, so a refused path does not have to wait for that
    // lock.
    if (auto allowed = check_upload_source(*path, ctx.app()->user_chosen_paths()); !allowed) {
        return app::command_error(allowed.error());
    }
    auto uploader = ctx.app_state().uploader->lock();
    auto report_id = uploader->upload_file(*path, *is_public, std::nullopt, std::nullopt, std::nullopt);
    if (!report_id) return app::command_error(report_id.error());
    return Json(std::move(report_id).value());
}

app::CommandResult upload_and_wait_command(app::CommandContext& ctx) {
    auto path = ctx.arg<std::string>("filePath");
    if (!path) return unexpected(std::move(path).error());
    auto is_public = ctx.arg<bool>("isPublic");
    if (!is_public) return unexpected(std::move(is_public).error());
    auto guild_ids = ctx.arg<std::optional<std::vector<std::string>>>("sharedGuildIds");
    if (!guild_ids) return unexpected(std::move(guild_ids).error());
    auto visibility = ctx.arg<std::optional<std::string>>("visibility");
    if (!visibility) return unexpected(std::move(visibility).error());

    app::AppState& state = ctx.app_state();
    BRX_INFO(kCommandTarget, "Upload and wait request: {}", *path);
    Sharing sharing = sharing_for(state, std::move(guild_ids).value(), std::move(visibility).value());

    // The guard is a temporary, so the auth manager's lock ends with this statement and is not
    // held during the upload. An empty token counts as none.
    std::optional<std::string> token = state.auth_manager->lock()->access_token();
    if (!token || token->empty()) return app::command_error("Not authenticated. Please log in first.");
    if (auto allowed = check_upload_source(*path, ctx.app()->user_chosen_paths()); !allowed) {
        return app::command_error(allowed.error());
    }

    BRX_INFO(kCommandTarget, "Got auth token, setting on uploader");
    // The address is taken under the lock and used after it, so the runtime must outlive this
    // guard. The token is set in the same block, before the upload that needs it.
    Runtime* runtime = nullptr;
    {
        auto uploader = state.uploader->lock();
        uploader->set_token(std::move(*token));
        runtime = &uploader->runtime();
    }

    auto [sender, receiver] = make_progress_queue();
    // Started before the upload, so that records go out while it runs. The task owns the receiver
    // and ends by itself once the last sender is gone and the queue is empty.
    runtime->spawn([app = ctx.app(), receiver = std::move(receiver)]() mutable {
        upload_progress_relay(app, std::move(receiver));
    });

    // A placeholder failure: the outcome has to outlive the block below, which fills it in.
    Result<UploadOutcome> outcome = fail("not started");
    {
        // The move leaves the outer `sender` empty, so this is the only sender the function still
        // holds. It is destroyed at the end of the block, which lets the relay's loop end; a
        // sender kept alive longer would keep the relay waiting.
        std::optional<ProgressSender> progress(std::move(sender));
        auto uploader = state.uploader->lock();
        outcome = uploader->upload_and_set_visibility(*path, sharing.guild_ids, sharing.visibility, progress,
                                                      *is_public);
    }
    if (!outcome) return app::command_error(outcome.error());
    return upload_outcome_json(*outcome);
}

app::CommandResult get_report_status_command(app::CommandContext& ctx) {
    auto report_id = ctx.arg<std::string>("reportId");
    if (!report_id) return unexpected(std::move(report_id).error());
    auto uploader = ctx.app_state().uploader->lock();
    auto info = uploader->get_report_status(*report_id);
    if (!info) return app::command_error(info.error());
    return report_info_json(*info);
}

app::CommandResult get_upload_progress_command(app::CommandContext& ctx) {
    auto upload_id = ctx.arg<std::string>("uploadId");
    if (!upload_id) return unexpected(std::move(upload_id).error());
    auto uploader = ctx.app_state().uploader->lock();
    auto progress = uploader->get_upload_progress(*upload_id);
    // An unknown id is not an error: the page gets null.
    if (!progress) return Json(nullptr);
    return upload_progress_json(*progress);
}

app::CommandResult get_all_uploads_command(app::CommandContext& ctx) {
    auto uploader = ctx.app_state().uploader->lock();
    Json list = Json::array();
    for (const auto& progress : uploader->get_all_uploads()) list.push_back(upload_progress_json(progress));
    return list;
}

app::CommandResult cancel_upload_command(app::CommandContext& ctx) {
    auto upload_id = ctx.arg<std::string>("uploadId");
    if (!upload_id) return unexpected(std::move(upload_id).error());
    auto uploader = ctx.app_state().uploader->lock();
    if (auto cancelled = uploader->cancel_upload(*upload_id); !cancelled) return app::command_error(cancelled.error());
    return Json(nullptr);
}

void register_upload_commands(app::CommandTable& table) {
    table.set_handler("upload_file", upload_file_command);
    table.set_handler("upload_and_wait", upload_and_wait_command);
    table.set_handler("get_report_status", get_report_status_command);
    table.set_handler("get_upload_progress", get_upload_progress_command);
    table.set_handler("get_all_uploads", get_all_uploads_command);
    table.set_handler("cancel_upload", cancel_upload_command);
}

}  // namespace brindlex::upload
