// Installing a verified update package: a .tar.gz of the install folder.
//
// The install folder is the folder that holds the program file, and only
// when it holds the install record (kInstallRecordName), the list of names
// the last install put there. Release packages carry a record at their top
// level, so a folder a package was unpacked into by hand is one the updater
// may update; any other folder (~/.local/bin, a download folder, a build
// folder) is refused with a text that says so. An install touches only the
// names of the record and of the package: a package name that the record
// does not list but that is present in the folder belongs to another
// program, and the install is refused before anything is touched.
//
// The package is unpacked into a private staging folder inside the install
// folder; then each of its entries is exchanged with the installed one in
// one step (renameat2 RENAME_EXCHANGE) or put where nothing is
// (RENAME_NOREPLACE), every step recorded so that a failure puts everything
// back. The new record comes just before the program file, which comes last:
// until then the old program stays whole and runnable, and the running
// process keeps its old file open until it is restarted. A file system that
// cannot exchange two entries in one step is refused before anything is
// touched. Entries of the old record that the package no longer has stay
// where they are, and listed.
//
// The package must hold the program file under its name, as an executable
// regular file. A folder this user cannot write is refused: there is no
// privilege prompt.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/tar.hpp"
#include "platform/executable.hpp"

namespace brindlex::app {

// The staging folders' names begin so ("<prefix>XXXXXX", mode 0700); one left
// behind by an install that was cut short is removed by the next install.
inline constexpr std::string_view kUpdateStagingPrefix = ".brindlex-update-";

// The install record, a JSON object in the install folder:
// {"program": "brindlex", "version": "2.7.0", "entries": ["brindlex", ...]}.
inline constexpr std::string_view kInstallRecordName = platform::kInstallRecordName;

struct InstallRecord {
    std::string program;               // the program file's name
    std::string version;               // the version installed (informative)
    std::vector<std::string> entries;  // top-level names, the program among them, the record not
};

// The record of `dir`; fails with a text for the player when there is none
// or it is not valid.
Result<InstallRecord> read_install_record(const std::filesystem::path& dir);
std::string install_record_json(const InstallRecord& record);

// Renames `from` to `to` with renameat2's flags (0, RENAME_NOREPLACE,
// RENAME_EXCHANGE); 0 or -1 with errno, as renameat2.
using RenameFn = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags)>;

struct InstallOptions {
    TarLimits limits;
    // Written into the new record.
    std::string version;
    // Every rename of the install goes through it (tests: a file system
    // without RENAME_EXCHANGE, a failure at a chosen step). Empty: renameat2.
    RenameFn rename;
};

// The release page, where a player finds the new version to install by hand.
std::string release_page_address();
// The player's sentences for a failed install (with the release page): the
// install folder (or its file system) refuses a self-update, or the update
// failed otherwise. An install's error carries one of them as its message;
// the technical detail (paths, errno texts, rename flags) follows in its
// chain (`Error::full`), for the log.
std::string install_by_hand_text();
std::string update_not_installed_text();
// `detail` under the sentence of update_not_installed_text(): how every
// refusal of a package (its signature, the release it is signed for, its
// contents) reaches the player.
Error update_not_installed(Error detail);

// Fails when `program`'s folder decides, before any download, that no
// update can be installed there: it cannot be written by this process, it
// is not an install folder (no valid record that names the program file),
// or its file system cannot rename as an install must (tried in a staging
// folder made and removed here, through `rename` when given).
Status check_install_folder(const std::filesystem::path& program, const RenameFn& rename = {});

// Installs `package` over the install folder of `program` (the path of the
// program file).
Status install_update_package(std::string_view package, const std::filesystem::path& program,
                              const InstallOptions& options = {});

}  // namespace brindlex::app
