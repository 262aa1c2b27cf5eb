#pragma once
// The settings file: the relay URL, the API key and the LULD URL that the settings dialog saves
// between runs, kept as $HOME/.config/quorvane/vantrel-gui.json.

#include <vantrel/result.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel_gui {

// The largest settings file the reader takes: a larger one is not a settings file, and reading it
// whole could take any amount of memory. The writer refuses a record whose file would be larger.
inline constexpr std::size_t max_settings_file_size = 1024 * 1024;

// Each value is absent or a text; an empty text is present and differs from absent.
struct SavedSettings {
    std::optional<std::string> remote;
    std::optional<std::string> api_key;
    std::optional<std::string> luld_ws_url;

    bool operator==(const SavedSettings&) const = default;
};

// Where the file lives, computed afresh at each call: none when HOME is unset or not valid UTF-8;
// an empty HOME gives a path relative to the working folder.
std::optional<std::filesystem::path> settings_path();

// Reads the file strictly. Any failure (missing or unreadable file, a byte-order mark, bad UTF-8,
// malformed JSON, trailing text, a known key twice, a known key with a value that is neither a
// string nor null, a shape other than an object or a three-element array) gives the default
// record, silently.
SavedSettings read_settings_file(const std::filesystem::path& path);

// The exact text the file holds for `settings` (two-space indented object, no final line feed).
std::string settings_file_text(const SavedSettings& settings);

// Whether `settings` can be written, or why not: its file would be larger than
// max_settings_file_size, so the reader would refuse it.
vantrel::result<void> check_settings_size(const SavedSettings& settings);

// Writes the file, creating missing folders. Done, or the error text "{message} (os error {code})"
// or "failed to write whole buffer". A record that check_settings_size refuses gets that text,
// and nothing is touched. The file is replaced whole, with owner-only access, and saves at the
// same moment (any thread, any process) each leave a whole file, the last one's: see replace_file,
// which also clears what saves killed part-way left.
vantrel::result<void> write_settings_file(const std::filesystem::path& path, const SavedSettings& settings);

}  // namespace vantrel_gui
