// AddressSanitizer settings that every fuzz target starts from; ASAN_OPTIONS
// in the environment still overrides them.
//
// quarantine_size_mb: freed memory waits in a quarantine before reuse, so
// that a use after free lands in poisoned memory. The default (256 MiB) is
// sized for long-lived programs; a fuzz target frees a few hundred KiB per
// input at most, and cycling that much memory through fresh pages cost the
// serving target a third of its time in page faults. 64 MiB still keeps
// everything freed by the last hundreds of inputs poisoned, which covers a
// stale pointer held across inputs as well as any inside one input.

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }
