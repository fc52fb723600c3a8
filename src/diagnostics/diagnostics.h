// Diagnostics start-up: redirection of the standard streams into the slot and crash handling.
#pragma once

// Starts diagnostics with flags. Returns 0, or an error code of the runtime's table.
int grelt_init_diagnostics(int flags);
