// What WideCharToMultiByte may be asked for in a code page. Plain integers,
// so that the native tests can go through them (tests/installer_open_status_test.cpp).
#pragma once

#include <cstdint>

// Whether the conversion may pass WC_NO_BEST_FIT_CHARS and a default
// character. Windows refuses both (ERROR_INVALID_FLAGS) for UTF-8, which
// has no best fit to avoid, for UTF-7, GB 18030, the ISO-2022 and ISCII
// families and Symbol: a conversion that passed them there would fail
// whole, and every argument of a command line read under a UTF-8 ANSI code
// page (Windows' "Beta: Use Unicode UTF-8" setting) would be refused.
inline bool takes_no_best_fit(uint32_t code_page)
{
    return !(code_page == 65001 || code_page == 65000 || code_page == 54936 || code_page == 42 ||
             (code_page >= 50220 && code_page <= 50229) || (code_page >= 57002 && code_page <= 57011));
}
