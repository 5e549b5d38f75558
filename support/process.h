#pragma once
// Process-wide settings made once at start, before any thread exists.

namespace support {

// Caps the allocator's arenas. glibc gives threads arenas of their own and keeps them after the
// threads end; with threads started for every track, resident memory would grow track after
// track without any leak.
void set_up_process_memory() noexcept;

}  // namespace support
