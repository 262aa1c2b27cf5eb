#pragma once
// A replacement takes its named temporary file only where the file system has no unnamed files
// (NFS), and works without locks only where it has none; tmpfs and ext4 have both. This lets the
// tests take those ways here. The program itself never calls it.

namespace vantrel_gui::detail {

enum class temp_files {
    usual,                // unnamed where the file system has them, else named
    named,                // always named
    named_without_locks,  // always named, and every lock fails with ENOLCK
};

// For the whole process, from the next replacement or clean-up on.
void make_temp_files(temp_files how);

}  // namespace vantrel_gui::detail
