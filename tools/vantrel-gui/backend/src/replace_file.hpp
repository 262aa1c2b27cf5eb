#pragma once
// Replacing a file's content whole: a reader, another process or a crash part-way sees the old
// content or the new one, never a mix, and no copy of either is left lying beside the file.

#include <vantrel/result.hpp>

#include <filesystem>
#include <string_view>

namespace vantrel_gui {

// Puts `bytes` at `path`, making the missing folders above it. Done, or the error text
// "{message} (os error {code})" or "failed to write whole buffer". The bytes go to a
// temporary file beside the target, which gets the rights `mode` whatever the umask, reach the
// disk, and then replace the target in one rename, so a failure part-way leaves the previous file
// as it was. A link stays a link: the file its chain of links leads to is replaced, beside itself.
// What the plain write (create or cut, write, close) would refuse is refused, before anything is
// replaced; what is not a regular file (a FIFO, a device), and a file in a folder that takes no
// new file, are written in place as the plain write would. Whatever the outcome, it then does
// what remove_leftover_temporaries does. Any thread, any process: replacements of one file at the
// same moment each leave a whole file, the last rename's.
vantrel::result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                   std::filesystem::perms mode);

// Removes the temporary files that replacements killed part-way left (each a copy of some content
// of the file): beside `path`, and beside the file its chain of links leads to. Only files named
// the way replace_file names them, only regular files, never through a link, and never one that a
// replacement still running (here or in another process) holds. Silent: what cannot be removed
// stays.
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace vantrel_gui
