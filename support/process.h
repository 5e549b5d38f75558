#pragma once
// Process-wide settings made once at start, before any thread exists.

namespace support {

// Caps the allocator's arenas. glibc gives threads arenas of their own and keeps them after the
// threads end; with threads started for every track, resident memory would grow track after
// track without any leak.
void set_up_process_memory() noexcept;

// Opens each of descriptors 0-2 that is closed on /dev/null. A program started with one closed
// (`run 2>&-`) would otherwise have its next open take that number: the log would be written into
// whatever file that is, or twice into the log file.
void open_closed_standard_streams() noexcept;

}  // namespace support
