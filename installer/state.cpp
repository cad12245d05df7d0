/*
 * Defines the installer's shared record, which starts at its fields' defaults.
 */
#include "state.h"

installer_state_record installer_state;
