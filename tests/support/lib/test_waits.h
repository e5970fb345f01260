#pragma once

// How long a test waits for a condition before it fails. Only a stuck test ever waits this long: the
// bounds are generous because two cores are shared with builds, wine and a recogniser.
constexpr int WAIT_MS = 20000;
// For wine starting programs, and for the whole program with its speech service on a desktop.
constexpr int SLOW_WAIT_MS = 60000;
