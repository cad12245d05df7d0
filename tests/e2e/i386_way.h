// How this machine runs Wine's 32-bit side, and so the 32-bit deliverable:
// natively (the kernel runs i386 programs, WoW64 as on 64-bit Windows),
// emulated (qemu-i386-static, registered in a binfmt_misc of a private user
// and mount namespace, so nothing outside the runner changes), or not at all
// (every scenario falls back to the 64-bit build, saying why).
#pragma once

#include <string>

enum class i386_way { native, emulated, none };

// "native", "emulated", "none".
const char* i386_way_name(i386_way way);

// Under emulation Wine's 32-bit side is some 10 to 30 times slower: every
// wait of the harness on a program of the 32-bit build is multiplied by this.
int i386_wait_factor(i386_way way);

// What choosing the way looked at. Each probe says why it failed.
struct i386_probes {
    // Runs the i386 program path ("--version"); true when it ran and exited 0.
    bool (*runs)(const std::string& path, std::string& why_not);
    // Enters the emulation namespace (once; the caller must be single-threaded).
    bool (*enter_emulation)(const std::string& emulator, std::string& why_not);
};

struct i386_choice {
    i386_way way = i386_way::none;
    std::string why_not_native;  // when the way is not native: why
    std::string why_none;        // when the way is none: why neither way runs 32-bit code
};

// forced: "" (choose), "native" or "emulated" (E2E_WAY), an error when that
// way cannot run; allow_emulation false: never emulate (benchmarks time
// only what runs natively). loader: Wine's i386 loader; emulator:
// qemu-i386-static. False, with error, only when a forced way failed or
// forced names no way.
bool choose_i386_way(const std::string& forced, bool allow_emulation, const std::string& loader,
                     const std::string& emulator, const i386_probes& probes, i386_choice& choice, std::string& error);

// The real probes: fork and exec; unshare, binfmt_misc and its register file.
i386_probes system_i386_probes();

// Where Debian puts Wine's i386 loader (package wine32:i386) and the
// emulator (qemu-user-static).
extern const char* const WINE_I386_LOADER;
extern const char* const QEMU_I386;
