#pragma once

// Polled between units of long work (solver steps, tiles, MP3 blocks); true stops the work.
typedef bool (*CancelFn)(void * user);
