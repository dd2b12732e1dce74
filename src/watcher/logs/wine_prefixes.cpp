/*
 * Gathers the Wine prefixes that Lutris, Bottles and Steam keep under a home folder, as a list of
 * existing folders without repeats. launcher_wine_prefixes runs one search per launcher and hands
 * the same PrefixList to all three, so the order of the calls is the order of the result and the
 * first spelling of a folder wins. Two small parsers feed the searches: a line scanner for the one
 * YAML value needed from Lutris, and a tokenizer with recursive descent for Steam's library list.
 * Both answer none on input outside their subset, and the search then goes on without that file.
 */
#include "watcher/logs/wine_prefixes.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "core/ascii.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace brindlex::watcher {
namespace fs = std::filesystem;
namespace {

// --- Lutris game files

constexpr std::string_view kLutrisSpaces = " \t";

std::string_view lutris_trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kLutrisSpaces);
    // For blank text the start would be npos, for which substr throws.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kLutrisSpaces) - first + 1);
}

// Whether what follows a scalar on its line is nothing or a comment.
bool lutris_only_comment(std::string_view rest) {
    rest = lutris_trim(rest);
    return rest.empty() || rest.front() == '#';
}

// A double-quoted scalar from its opening quote; the escapes a writer uses
// for a path (Lutris writes characters outside ASCII as \x, \u or \U).
std::optional<std::string> lutris_double_quoted(std::string_view text) {
    std::string out;
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash as the last character has nothing to escape.
        if (++i == text.size()) return std::nullopt;
        std::size_t digits = 0;
        switch (text[i]) {
            // In this switch, continue goes on with the for loop, so the one-character escapes
            // skip the code point decoding below, while the numeric ones break into it.
            case '\\': out += '\\'; continue;
            case '"': out += '"'; continue;
            case '/': out += '/'; continue;
            case ' ': out += ' '; continue;
            case 't': out += '\t'; continue;
            case 'x': digits = 2; break;
            case 'u': digits = 4; break;
            case 'U': digits = 8; break;
            default: return std::nullopt;
        }
        // Here i stands on the x, u or U. It is below the size, so the subtraction cannot wrap.
        if (text.size() - i - 1 < digits) return std::nullopt;
        char32_t cp = 0;
        for (std::size_t d = 0; d < digits; ++d) {
            const int value = ascii_hex_value(text[i + 1 + d]);
            if (value < 0) return std::nullopt;
            // For \xe9 the digits give 14 * 16 + 9 = 233, the code point of é. Eight digits at
            // most just fit the 32 bits.
            cp = cp * 16 + static_cast<char32_t>(value);
        }
        // A NUL would cut the path short as a C string; surrogates and values above 0x10FFFF have
        // no UTF-8 form.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
        // This lands on the last digit, and the loop's own step then moves past it.
        i += digits;
    }
    // Reaching the end of the text means the closing quote is absent. Text glued to that quote, as
    // in "a"b, refuses the value instead of shortening it to a.
    if (i == text.size() || !lutris_only_comment(text.substr(i + 1))) return std::nullopt;
    return out;
}

// Backslashes stand for themselves here and the one escape is a doubled quote: 'it''s' gives it's.
// The check for a second quote therefore comes before a quote may end the scalar.
std::optional<std::string> lutris_single_quoted(std::string_view text) {
    std::string out;
    std::size_t i = 1;
    for (; i < text.size(); ++i) {
        if (text[i] != '\'') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\'') {
            out += '\'';
            ++i;
        } else {
            break;
        }
    }
    if (i == text.size() || !lutris_only_comment(text.substr(i + 1))) return std::nullopt;
    return out;
}

// A plain scalar; none for what is not one here (a collection, an alias, a
// tag, a block scalar, a mapping) and for a null.
std::optional<std::string> lutris_plain(std::string_view text) {
    // The text must not be empty, and its first character must not be blank; lutris_scalar sees to
    // both.
    if (std::string_view("[]{}&*!|>%@`,?#'\"").find(text.front()) != std::string_view::npos) return std::nullopt;
    // "- x" is a list entry, but "-x" is a plain scalar.
    if (text.front() == '-' && (text.size() == 1 || text[1] == ' ')) return std::nullopt;
    // A hash starts a comment only after a space: "/a #b" becomes "/a", while "/a#b" stays whole.
    if (const auto comment = text.find(" #"); comment != std::string_view::npos) text = text.substr(0, comment);
    text = lutris_trim(text);
    // Something is left after the cut, as the first character is neither blank nor a hash, so
    // back() is valid.
    if (text.find(": ") != std::string_view::npos || text.back() == ':') return std::nullopt;
    if (text == "~" || text == "null" || text == "Null" || text == "NULL") return std::nullopt;
    return std::string(text);
}

// The value of a key over its lines (the key's line, then the lines
// indented deeper), folded as YAML folds a flow scalar: each line break
// becomes a space, except one a double-quoted scalar escapes.
std::optional<std::string> lutris_scalar(const std::vector<std::string_view>& lines) {
    std::string folded;
    bool double_quoted = false;
    for (std::string_view line : lines) {
        line = lutris_trim(line);
        // While nothing has been gathered, the next line starts the value, which covers a key
        // whose value begins on the line below it.
        if (folded.empty()) {
            double_quoted = !line.empty() && line.front() == '"';
            folded = line;
            continue;
        }
        // An odd run of backslashes at the end leaves one that escapes the line break, so it is
        // dropped and the lines join without a space. An even run is made of escaped backslashes:
        // one at the end joins directly, two keep the space.
        const std::size_t kept = folded.find_last_not_of('\\');
        const std::size_t backslashes = folded.size() - (kept == std::string::npos ? 0 : kept + 1);
        if (double_quoted && backslashes % 2 == 1) {
            folded.pop_back();
        } else {
            folded += ' ';
        }
        folded += line;
    }
    if (folded.empty()) return std::nullopt;
    std::optional<std::string> value;
    if (folded.front() == '"') {
        value = lutris_double_quoted(folded);
    } else if (folded.front() == '\'') {
        value = lutris_single_quoted(folded);
    } else {
        value = lutris_plain(folded);
    }
    if (!value || value->empty() || value->find('\0') != std::string::npos) return std::nullopt;
    return value;
}

// A "key: value" line of a block mapping: the key and what follows the
// colon. None when the line is not one.
std::optional<std::pair<std::string, std::string_view>> lutris_mapping_entry(std::string_view line) {
    std::string key;
    std::size_t colon = 0;
    if (line.front() == '"' || line.front() == '\'') {
        const char quote = line.front();
        // In double quotes a backslash takes the next character with it, so an escaped quote does
        // not end the key. That step of two can pass the end of the line, hence the >= below. The
        // key is kept as written, with its escapes not decoded.
        std::size_t end = 1;
        while (end < line.size() && line[end] != quote) end += line[end] == '\\' && quote == '"' ? 2 : 1;
        if (end >= line.size()) return std::nullopt;
        key = line.substr(1, end - 1);
        colon = end + 1;
        if (colon >= line.size() || line[colon] != ':') return std::nullopt;
    } else {
        if (std::string_view("[]{}&*!|>%@`,?#-").find(line.front()) != std::string_view::npos) return std::nullopt;
        colon = 0;
        for (;;) {
            colon = line.find(':', colon);
            if (colon == std::string_view::npos) return std::nullopt;
            // A colon ends the key only before a space or the end of the line, so "a:b: c" has the
            // key "a:b".
            if (colon + 1 == line.size() || line[colon + 1] == ' ') break;
            ++colon;
        }
        key = lutris_trim(line.substr(0, colon));
    }
    const std::string_view rest = line.substr(colon + 1);
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    return std::pair{std::move(key), rest};
}

bool lutris_is_sequence_entry(std::string_view line) { return line == "-" || line.starts_with("- "); }

// --- Steam library lists

class SteamVdfReader {
public:
    explicit SteamVdfReader(std::string_view text) : text_(text) {}

    // One entry: a key with either a text or entries of its own.
    struct Node {
        std::string key;
        std::optional<std::string> text;
        std::vector<Node> children;
    };

    // The entries of the whole text; none when it is not in the form.
    std::optional<std::vector<Node>> read() {
        std::vector<Node> nodes;
        if (!read_entries(nodes, 0, true)) return std::nullopt;
        return nodes;
    }

private:
    enum class Token { Text, Open, Close, End, Bad };
    static constexpr int kMaxDepth = 16;

    // Moves pos_ past one token. The argument is written for a quoted string alone, and cleared
    // first, so a caller can reuse its buffer; after Bad it may hold part of a string.
    Token next(std::string& text) {
        for (;;) {
            while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) {
                ++pos_;
            }
            if (text_.substr(pos_).starts_with("//")) {
                const auto end = text_.find('\n', pos_);
                // Stops on the line break itself, which the next turn skips as white space.
                pos_ = end == std::string_view::npos ? text_.size() : end;
                continue;
            }
            break;
        }
        if (pos_ == text_.size()) return Token::End;
        const char c = text_[pos_++];
        if (c == '{') return Token::Open;
        if (c == '}') return Token::Close;
        if (c != '"') return Token::Bad;
        text.clear();
        while (pos_ < text_.size()) {
            const char d = text_[pos_++];
            if (d == '"') return Token::Text;
            if (d != '\\') {
                text += d;
                continue;
            }
            if (pos_ == text_.size()) return Token::Bad;
            switch (text_[pos_++]) {
                case '\\': text += '\\'; break;
                case '"': text += '"'; break;
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                default: return Token::Bad;
            }
        }
        return Token::Bad;
    }

    bool read_entries(std::vector<Node>& into, int depth, bool top) {
        std::string key;
        std::string value;
        for (;;) {
            switch (next(key)) {
                // The end of the text is right only outside braces and a closing brace only inside
                // them, so an unclosed block and a stray brace both fail.
                case Token::End: return top;
                case Token::Close: return !top;
                case Token::Text: break;
                default: return false;
            }
            Node node{key, std::nullopt, {}};
            // A key needs a text or an opening brace after it. The depth is tested before the
            // recursive call, which bounds the stack: inside 16 open blocks a further one fails
            // the whole read.
            const Token token = next(value);
            if (token == Token::Text) {
                node.text = value;
            } else if (token != Token::Open || depth == kMaxDepth || !read_entries(node.children, depth + 1, false)) {
                return false;
            }
            into.push_back(std::move(node));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool steam_all_digits(std::string_view key) {
    // all_of is true for an empty range, so the empty key is ruled out first.
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --- the launchers' folders

// The entries of a folder in name order; empty when it cannot be listed. A
// folder of more entries than the bound gives the first ones listed.
std::vector<fs::path> launcher_folder_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A launcher that is not installed usually ends here, its folder being absent.
    if (ec) return entries;
    for (; it != fs::directory_iterator() && entries.size() < kMaxLauncherFolderEntries; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // Directory iteration has no set order; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool launcher_is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The form two folders are compared in: resolved where they exist.
fs::path launcher_identity(const fs::path& path) {
    std::error_code ec;
    // Resolves symbolic links, so two spellings of one folder compare equal. If that fails, the
    // path is only tidied as text, and a linked spelling may then count as another folder.
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec || resolved.empty() ? path.lexically_normal() : resolved;
}

// Prefixes in the order found, each folder once.
class PrefixList {
public:
    void add(const fs::path& prefix) {
        // Callers pass candidates unchecked and rely on this test to drop relative paths, plain
        // files and folders that do not exist.
        if (!prefix.is_absolute() || !launcher_is_folder(prefix)) return;
        // The resolved form serves for comparison alone; the list keeps the path as it was found.
        if (seen_.insert(launcher_identity(prefix)).second) prefixes_.push_back(prefix);
    }
    std::vector<fs::path> take() && { return std::move(prefixes_); }

private:
    std::set<fs::path> seen_;
    std::vector<fs::path> prefixes_;
};

void add_lutris_prefixes(const fs::path& home, PrefixList& out) {
    const fs::path flatpak = home / ".var" / "app" / "net.lutris.Lutris";
    for (const fs::path& games : {home / ".config" / "lutris" / "games", home / ".local" / "share" / "lutris" / "games",
                                  flatpak / "config" / "lutris" / "games", flatpak / "data" / "lutris" / "games"}) {
        for (const auto& file : launcher_folder_entries(games)) {
            if (file.extension() != ".yml") continue;
            auto text = read_file(file, kMaxLutrisGameFileBytes);
            if (!text) continue;
            const auto prefix = lutris_game_prefix(*text);
            if (!prefix) continue;
            // The tilde is a shell shorthand that the filesystem library does not expand, so it is
            // replaced here: "~/Games/wow" becomes Games/wow under home.
            if (*prefix == "~") {
                out.add(home);
            } else if (prefix->starts_with("~/")) {
                out.add(home / prefix->substr(2));
            } else {
                out.add(fs::path(*prefix));
            }
        }
    }
}

void add_bottles_prefixes(const fs::path& home, PrefixList& out) {
    const fs::path flatpak = home / ".var" / "app" / "com.usebottles.bottles" / "data";
    for (const fs::path& data : {home / ".local" / "share", flatpak}) {
        const fs::path bottles = data / "bottles" / "bottles";
        for (const auto& bottle : launcher_folder_entries(bottles)) out.add(bottle);
    }
}

void add_proton_prefixes(const fs::path& home, PrefixList& out) {
    const fs::path flatpak = home / ".var" / "app" / "com.valvesoftware.Steam";
    // Shared by all four Steam folders: when one is a link to another, or a library list names its
    // own Steam folder, that library is searched once.
    std::set<fs::path> seen;
    for (const fs::path& steam : {home / ".local" / "share" / "Steam", home / ".steam" / "steam",
                                  flatpak / ".local" / "share" / "Steam", flatpak / ".steam" / "steam"}) {
        if (!launcher_is_folder(steam)) continue;
        // The Steam folder is itself a library and comes first, so its prefixes are found even
        // when the list cannot be read.
        std::vector<fs::path> libraries{steam};
        if (auto text = read_file(steam / "steamapps" / "libraryfolders.vdf", kMaxSteamLibraryListBytes)) {
            if (auto listed = steam_library_folders(*text)) {
                for (const auto& folder : *listed) libraries.emplace_back(folder);
            }
        }
        for (const auto& library : libraries) {
            if (!library.is_absolute() || !seen.insert(launcher_identity(library)).second) continue;
            for (const auto& game : launcher_folder_entries(library / "steamapps" / "compatdata")) {
                // A game folder without a pfx folder is dropped by add.
                out.add(game / "pfx");
            }
        }
    }
}

}  // namespace

// Walks the lines once, using indentation to tell which section and key a line belongs to, and
// gathers the prefix's value as views into yaml for lutris_scalar to fold. The scan goes on after
// a prefix is found, since a second one makes the answer none.
std::optional<std::string> lutris_game_prefix(std::string_view yaml) {
    bool started = false;                     // a line of content was seen
    bool seen_game = false;                   // the "game" section was seen
    bool in_game = false;                     // the lines belong to the "game" section
    std::optional<std::size_t> entry_indent;  // the section's keys' indentation
    std::optional<std::vector<std::string_view>> prefix_lines;
    bool in_prefix = false;    // the lines may continue the prefix's value
    bool blank_after = false;  // a blank line followed the prefix's last line

    std::size_t at = 0;
    // With <=, a text ending in a line break gives one more, empty line, which is harmless. At the
    // last line end is the size, so at passes it and the loop stops.
    while (at <= yaml.size()) {
        const std::size_t end = std::min(yaml.find('\n', at), yaml.size());
        std::string_view line = yaml.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) {
            blank_after = in_prefix;
            continue;
        }
        const std::string_view rest = line.substr(indent);
        if (rest.front() == '\t') return std::nullopt;  // indentation is spaces only
        // in_prefix is set only after entry_indent has a value, so the dereference is valid.
        if (in_prefix && indent > *entry_indent) {
            // After a blank line the prefix would hold a line break.
            if (blank_after) return std::nullopt;
            // An indented comment is gathered too; folding turns it into "/a # note", from which
            // the scalar readers drop the comment.
            prefix_lines->push_back(rest);
            continue;
        }
        in_prefix = false;
        if (rest.front() == '#') continue;

        if (indent == 0) {
            // A later "---" is no mapping entry and so gives none: a file of several documents is
            // refused.
            if (rest == "---" && !started) {
                started = true;
                continue;
            }
            started = true;
            if (lutris_is_sequence_entry(rest)) continue;  // an entry of a section's list
            const auto entry = lutris_mapping_entry(rest);
            if (!entry) return std::nullopt;
            in_game = entry->first == "game";
            if (!in_game) continue;
            // The section's keys must stand on the lines below, so "game: {prefix: /a}" is
            // refused, as is a second "game" section.
            if (seen_game || !lutris_only_comment(entry->second)) return std::nullopt;
            seen_game = true;
            entry_indent.reset();
            continue;
        }
        if (!started) return std::nullopt;  // a document that starts indented
        if (!in_game) continue;
        // The first key sets the level for the section. With keys at 2, a line at 4 is nested and
        // skipped, so a "prefix" inside another key is not taken for the game's; a line at 1 fits
        // no level.
        if (!entry_indent) entry_indent = indent;
        if (indent > *entry_indent) continue;  // inside another key's value
        if (indent < *entry_indent) return std::nullopt;
        if (lutris_is_sequence_entry(rest)) continue;
        const auto entry = lutris_mapping_entry(rest);
        if (!entry) return std::nullopt;
        if (entry->first != "prefix") continue;
        if (prefix_lines) return std::nullopt;
        // The rest of the key's line may be empty; the deeper lines then supply the value.
        prefix_lines.emplace(1, entry->second);
        in_prefix = true;
    }
    if (!prefix_lines) return std::nullopt;
    return lutris_scalar(*prefix_lines);
}

std::optional<std::vector<std::string>> steam_library_folders(std::string_view vdf) {
    // The nodes own their strings, so they outlast the temporary reader.
    auto nodes = SteamVdfReader(vdf).read();
    if (!nodes || nodes->size() != 1) return std::nullopt;
    const SteamVdfReader::Node& top = nodes->front();
    if (!equals_ignore_ascii_case(top.key, "libraryfolders") || top.text) return std::nullopt;
    std::vector<std::string> folders;
    for (const auto& entry : top.children) {
        // Other keys are the list's own values ("ContentStatsID").
        if (!steam_all_digits(entry.key)) continue;
        // The older form: "1" "/mnt/games" gives /mnt/games.
        if (entry.text) {
            if (!entry.text->empty()) folders.push_back(*entry.text);
            continue;
        }
        const SteamVdfReader::Node* path = nullptr;
        for (const auto& value : entry.children) {
            if (!equals_ignore_ascii_case(value.key, "path")) continue;
            // A second path, or one holding a block, refuses the whole list and not just this
            // entry. It also ensures that path->text has a value below.
            if (path != nullptr || !value.text) return std::nullopt;
            path = &value;
        }
        if (path != nullptr && !path->text->empty()) folders.push_back(*path->text);
    }
    return folders;
}

std::vector<fs::path> launcher_wine_prefixes(const fs::path& home) {
    PrefixList prefixes;
    add_lutris_prefixes(home, prefixes);
    add_bottles_prefixes(home, prefixes);
    add_proton_prefixes(home, prefixes);
    // take() can be called only on an rvalue, which marks the list as used up.
    return std::move(prefixes).take();
}

}  // namespace brindlex::watcher
