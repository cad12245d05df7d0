// Entries another program holds, found before the first deletion: a product
// still in use is refused whole rather than half removed.
#pragma once

// Asks the platform of every entry of the removal list whether it can be
// deleted now, holding those it can (platform_hold_entry). When another
// program holds one, nothing is deleted: each held entry is logged, with
// its holder where the system tells it, and the locked entry's Retry or
// Cancel box names the first; Retry looks at all of them again. False,
// after the notice or the Cancel, when the installation must not begin:
// abort_flag is set, nothing is held, and a run that gave up on a held
// entry ends with EXIT_PRODUCT_IN_USE.
bool no_entry_held();
