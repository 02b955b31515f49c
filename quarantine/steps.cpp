/*
 * Defines the one hook shared by the whole program; it starts empty.
 */
#include "quarantine/steps.h"

std::function<void(std::string_view)> tw_quarantine_step_hook;
